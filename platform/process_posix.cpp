#ifndef _WIN32
#include "platform/process.h"

#include <errno.h>

#include <cctype>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <limits>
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

unsigned usable_cores() noexcept {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

void lower_process_priority() {}

namespace {

// The process's resident pages that belong to no file (its heap among them), or 0.
size_t resident_anonymous_bytes() noexcept {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0, shared = 0;
  const int n = std::fscanf(f, "%lu %lu %lu", &size, &resident, &shared);
  std::fclose(f);
  if (n != 3 || shared > resident) return 0;
  return static_cast<size_t>(resident - shared) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

void return_free_memory(size_t worth) noexcept {
#if defined(__GLIBC__)
  // Trimming costs a system call for each free stretch and a page fault for each page
  // taken again later: a heap with little unused memory is left as it is. The heap's
  // free count alone also counts the pages an earlier trim gave back, which made every
  // later call trim again once one large file had passed; what is resident decides.
  const struct mallinfo2 heap = mallinfo2();
  if (heap.fordblks < worth) return;
  const size_t in_use = heap.uordblks + heap.hblkhd;
  const size_t resident = resident_anonymous_bytes();
  if (resident > in_use && resident - in_use >= worth) malloc_trim(0);
#else
  (void)worth;
#endif
}

size_t heap_in_use() noexcept {
#if defined(__GLIBC__)
  const struct mallinfo2 heap = mallinfo2();
  return heap.uordblks + heap.hblkhd;
#else
  return 0;
#endif
}

void set_thread_name(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) != 0; }

bool in_interactive_session() { return true; }

void use_parent_console() {}

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

std::vector<std::string> utf8_args(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::string get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

char path_list_separator() { return ':'; }

bool pid_running(long pid) {
  // pid_t has 32 bits: a larger id, cut to fit, would ask after some other process.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // A process of another account cannot be signalled, but it runs.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::string> process_program_name(long pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  // The command name is readable for every process, whoever runs it (its executable's
  // link is not); it holds the first 15 bytes of the program's file name.
  char name[64];
  snprintf(name, sizeof name, "/proc/%ld/comm", pid);
  FILE* f = fopen(name, "re");
  if (!f) return std::nullopt;
  char buf[64] = {};
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  std::string out(buf, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<long long> process_start(long pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  char name[64];
  snprintf(name, sizeof name, "/proc/%ld/stat", pid);
  FILE* f = fopen(name, "re");
  if (!f) return std::nullopt;
  char buf[1024] = {};
  const size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  // The command name in parentheses may hold blanks and parentheses itself; the fields
  // after the last ')' start with the state (field 3); the start time is field 22.
  const char* p = nullptr;
  for (size_t i = 0; i < n; ++i)
    if (buf[i] == ')') p = buf + i + 1;
  if (!p) return std::nullopt;
  int field = 2;
  while (*p && field < 22) {
    while (*p == ' ') ++p;
    if (++field == 22) break;
    while (*p && *p != ' ') ++p;
  }
  if (field != 22 || !*p) return std::nullopt;
  char* end = nullptr;
  const long long ticks = std::strtoll(p, &end, 10);
  if (end == p) return std::nullopt;
  return ticks;
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "unbekannt";
  return buf;
}

unsigned long long current_thread_id() { return static_cast<unsigned long long>(::syscall(SYS_gettid)); }

namespace {

std::atomic<NoReplaceStep> g_first_step{NoReplaceStep::HardLink};

// The file system has no such operation (vfat answers EPERM to link()).
bool unsupported(int err) {
  return err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS || err == EXDEV || err == EMLINK ||
         err == EINVAL;
}

[[noreturn]] void fail(int err, const std::filesystem::path& to) {
  throw std::system_error(err, std::generic_category(), to.string());
}

// Last resort: the name is taken exclusively, then filled and flushed before anyone
// is told it was won. Readers count a young unreadable lock as held.
bool create_exclusively(const std::filesystem::path& from, const std::filesystem::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) fail(errno, from);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    if (err == EEXIST) return false;
    fail(err, to);
  }
  char buf[8192];
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n && !err;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = errno;
      else done += w;
    }
    if (err) break;
  }
  if (!err && ::fsync(out) != 0) err = errno;
  ::close(in);
  if (::close(out) != 0 && !err) err = errno;
  if (err) {
    ::unlink(to.c_str());  // ours: created exclusively above
    fail(err, to);
  }
  ::unlink(from.c_str());
  return true;
}

}  // namespace

void set_no_replace_start(NoReplaceStep step) { g_first_step = step; }

bool move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  const NoReplaceStep first = g_first_step;
  // link() fails when the target exists, so the name appears only with its full content.
  int err = first == NoReplaceStep::HardLink ? (::link(from.c_str(), to.c_str()) == 0 ? 0 : errno) : EPERM;
  if (err == 0) {
    ::unlink(from.c_str());
    return true;
  }
  if (err == EEXIST) return false;
  if (!unsupported(err)) fail(err, to);

  err = first != NoReplaceStep::ExclusiveCreate
            ? (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno)
            : EINVAL;
  if (err == 0) return true;
  if (err == EEXIST) return false;
  if (!unsupported(err)) fail(err, to);
  return create_exclusively(from, to);
}

std::error_code os_error(int code) { return {code, std::generic_category()}; }

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to, bool& refused) {
  refused = false;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  int err = errno;
  refused = err == EACCES || err == EBUSY || err == ETXTBSY;
  return err;
}

FineTimer::FineTimer() = default;
FineTimer::~FineTimer() = default;

}  // namespace kx::platform
#endif
