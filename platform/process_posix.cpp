#ifndef _WIN32
#include "platform/process.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace kx::platform {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("Pfad des Programms nicht ermittelbar: " + ec.message());
  return p;
}

long current_pid() { return static_cast<long>(::getpid()); }

void lower_process_priority() {}

void set_thread_name(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) != 0; }

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

char path_list_separator() { return ':'; }

}  // namespace kx::platform
#endif
