#include "tests/support/https_server.h"

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/child.h"
#include "tests/support/pdf_builder.h"

namespace kx::testkit {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Under Wine the Linux Python is started through the Z: drive, which maps the Linux root,
// and the folder the two share must have a name on both sides.
const fs::path kPython = "Z:\\usr\\bin\\python3";
fs::path shared_root() { return "Z:\\tmp"; }
std::string for_python(const fs::path& dir) {
  std::string s = dir.generic_string();
  return s.substr(2);  // "Z:/tmp/..." → "/tmp/..."
}
#else
const fs::path kPython = "/usr/bin/python3";
fs::path shared_root() { return fs::temp_directory_path(); }
std::string for_python(const fs::path& dir) { return dir.string(); }
#endif

}  // namespace

HttpsServer::HttpsServer() {
  std::random_device rd;
  dir_ = shared_root() / ("kx-https-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(dir_ / "www");
  // The server watches its folder for the stop request rather than waiting for a signal,
  // so the same start works from a Windows test under Wine; it is never waited on.
  platform::start_detached(kPython, {KX_HTTPS_SERVER_SCRIPT, for_python(dir_)}, dir_);
  for (int i = 0; i < 600 && !fs::exists(dir_ / "port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(dir_ / "port");
  in >> port_;
  if (port_ <= 0) throw std::runtime_error("HTTPS test server did not start");
}

HttpsServer::~HttpsServer() {
  write_file(dir_ / "stop", "");
  // The watcher looks ten times a second; removing the folder under a server still
  // answering would race with its request log.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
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

update::Endpoint HttpsServer::update_endpoint(const std::vector<update::PublicKey>& keys) const {
  update::Endpoint e;
  e.base_url = url("/update/");
  e.manifest_url = url("/update/update.json");
  e.user_agent = "Kestrelynx-Pro/2.10.6 (Windows)";
  e.ca_file = ca_file().string();
  e.app_title = "Kestrelynx Pro";
  e.app_version = "2.10.6";
  e.keys = keys;
  return e;
}

}  // namespace kx::testkit
