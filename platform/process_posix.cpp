#ifndef _WIN32
#include "platform/process.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

#include <cstdlib>
#include <stdexcept>

namespace kx::platform {

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("Pfad des Programms nicht ermittelbar: " + ec.message());
  return p;
}

std::optional<PathStamp> path_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return PathStamp{static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec,
                     static_cast<long long>(st.st_size)};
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

bool pid_running(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unbekannt";
  return buf;
}

unsigned long long current_thread_id() { return static_cast<unsigned long long>(::syscall(SYS_gettid)); }

bool move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // link() fails when the target exists, so the name appears only with its full content.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), to.string());
  }
  ::unlink(from.c_str());
  return true;
}

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to, bool& refused) {
  refused = false;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  int err = errno;
  refused = err == EACCES || err == EBUSY || err == ETXTBSY;
  return err;
}

}  // namespace kx::platform
#endif
