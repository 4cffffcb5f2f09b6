#include "tests/support/https_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/pdf_builder.h"

namespace kx::testkit {

namespace fs = std::filesystem;

HttpsServer::HttpsServer() {
  std::random_device rd;
  dir_ = fs::temp_directory_path() / ("kx-https-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir_ / "www");
  const std::string script = KX_HTTPS_SERVER_SCRIPT;
  const std::string dir = dir_.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execlp("python3", "python3", script.c_str(), dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 600 && !fs::exists(dir_ / "port"); ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) throw std::runtime_error("HTTPS test server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(dir_ / "port");
  in >> port_;
  if (port_ <= 0) throw std::runtime_error("HTTPS test server gave no port");
}

HttpsServer::~HttpsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpsServer::requests() const {
  std::ifstream in(dir_ / "requests.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void HttpsServer::put(const std::string& name, const std::string& bytes) const { write_file(dir_ / "www" / name, bytes); }

}  // namespace kx::testkit
