/*
 * Starts other programs with fork and exec and follows them in three ways: run_command collects
 * both outputs under a deadline, start_detached lets go through a grandchild, and Child keeps a
 * pid and optional pipes until its owner is done. An exec can only fail after the fork, so
 * start_detached and Child get its errno back over a close-on-exec pipe and turn it into an
 * exception. Child reaps its process once and keeps the result in done_ and code_, which its other
 * methods check before using the pid. ParentPipes is the counterpart inside a program started with
 * pipes.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/resource.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/child.h"
#include "platform/raw_io.h"
#include "platform/process.h"

extern char** environ;

namespace kx::platform {

namespace fs = std::filesystem;

namespace {

// The children that end with this process are forked on one thread that lives as long as
// the process. On Linux the parent-death signal follows the thread that forked the child,
// not the process: a helper forked from a worker thread that then ends would be killed a
// moment later, while its owner still counts on it.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner;  // never destroyed: its thread runs to the end
    return *spawner;
  }
  // Runs `fork_child` on the spawner's thread and returns what it returned.
  pid_t run(const std::function<pid_t()>& fork_child) {
    std::lock_guard one(calls_);  // one fork at a time
    std::unique_lock lock(m_);
    // Only the address is handed over; the function outlives its use because this call blocks
    // until done_ is set. done_ is cleared under m_ first, or the wait below would return at once
    // with the previous child's pid.
    job_ = &fork_child;
    done_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_; });
    return result_;
  }

 private:
  Spawner() {
    std::thread([this] {
      std::unique_lock lock(m_);
      for (;;) {
        cv_.wait(lock, [&] { return job_ != nullptr; });
        // Returns only in this process: in the forked copy the function ends in execve or _exit,
        // so the copy never goes round this loop.
        result_ = (*job_)();
        job_ = nullptr;
        done_ = true;
        cv_.notify_all();
      }
    }).detach();
  }
  // calls_ lets one caller in at a time and is taken before m_, which guards job_, done_ and
  // result_.
  std::mutex calls_, m_;
  std::condition_variable cv_;
  const std::function<pid_t()>* job_ = nullptr;
  bool done_ = false;
  pid_t result_ = -1;
};

// The result points into `program` and `args`, so both must stay alive and unchanged until the
// exec. "/bin/ls" with {"-l"} gives {"/bin/ls", "-l", nullptr}; the null ends the list for execv.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

// One deadline covers two phases: reading until both outputs are closed, then waiting for the
// exit. There is no report pipe here, so a program that cannot be executed comes back as exit code
// 127, not as an exception.
CommandResult run_command(const fs::path& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile, which would
  // otherwise hold a write end open and delay the end of file. The copies dup2 makes on 1 and 2
  // lose the flag and survive the exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("Pipe konnte nicht angelegt werden");
  const std::string prog = program.string();
  auto argv = argv_of(prog, args);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("Prozess konnte nicht gestartet werden");
  if (pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execv(prog.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  CommandResult r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool timed_out = false;
  // Both pipes are watched together: a program that fills one while this side waits on the other
  // would block for good.
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Rounded down to whole milliseconds, so 0.4 ms left counts as over. This also keeps a
    // negative time from reaching poll, which would take it as no limit.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A pipe closed without further data may report POLLHUP alone; the read then returns 0 and
      // retires it.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  if (timed_out) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    throw std::runtime_error("Zeitlimit überschritten: " + prog);
  }
  // Outputs closed; give the program the rest of its time to end.
  for (;;) {
    // A program may close its outputs and keep running, so this asks without blocking; a blocking
    // wait could not keep to the deadline.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      throw std::runtime_error("Zeitlimit überschritten: " + prog);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An exit with 3 gives 3; an end by signal 9 gives 128 + 9 = 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

void start_detached(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd) {
  const std::string prog = program.string();
  const std::string dir = cwd.string();
  auto argv = argv_of(prog, args);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("Pipe konnte nicht angelegt werden");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("Prozess konnte nicht gestartet werden: " + prog);
  if (pid == 0) {
    // A grandchild, so the started program is not left as our zombie.
    ::setsid();
    // The middle process leaves at once and is reaped below, and the system adopts the grandchild.
    // Not being the leader of the new session, the grandchild does not pick up a controlling
    // terminal by opening one.
    if (::fork() != 0) ::_exit(0);
    int err = 0;
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) err = errno;
    if (!err) {
      ::execv(prog.c_str(), argv.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  ::waitpid(pid, nullptr, 0);
  int err = 0;
  // Blocks until an errno arrives or the last write end closes, which a successful exec does by
  // itself. This process's own write end had to be closed before, or the read would never end.
  ssize_t got = ::read(report[0], &err, sizeof err);
  ::close(report[0]);
  if (got == sizeof err && err != 0)
    throw std::runtime_error("Programm konnte nicht gestartet werden: " + prog + " (" + std::strerror(err) + ")");
}

void start_elevated(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                    const std::string& failure_text) {
  try {
    start_detached(program, args, cwd);
  } catch (const std::exception&) {
    // The caller's text replaces the actual cause, whatever it was.
    throw std::runtime_error(failure_text);
  }
}

bool start_as_desktop_user(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd) {
  start_detached(program, args, cwd);
  return true;
}

bool process_elevated() { return false; }

WaitResult wait_for_process(long pid, std::chrono::milliseconds limit) {
  // A process already gone at the call gives CannotOpen; Exited means that its end was seen from
  // here.
  if (!pid_running(pid)) return WaitResult::CannotOpen;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_running(pid)) {
    // A child of ours that ended stays a zombie until reaped; reap it if it is ours.
    int status = 0;
    // For a process that is not our child waitpid fails and never returns its pid, so the loop
    // then relies on pid_running alone.
    if (::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == pid) return WaitResult::Exited;
    if (std::chrono::steady_clock::now() >= deadline) return WaitResult::TimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return WaitResult::Exited;
}

void show_error_box(const std::string& title, const std::string& text) { std::cerr << title << "\n" << text << "\n"; }

void copy_with_times(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // Set after the copy, because writing the contents stamps the target with the current time;
  // changing the permissions afterwards leaves it alone.
  fs::last_write_time(to, fs::last_write_time(from));
  fs::permissions(to, fs::status(from).permissions());
}

Child::Child(const fs::path& program, const std::vector<std::string>& args, const ChildOptions& options) {
  // Everything the child needs is prepared before the fork: after it, only calls that
  // are safe in a copy of a threaded process may run.
  std::vector<std::string> argv_text{program.string()};
  for (const auto& a : args) argv_text.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken only once argv_text is complete: a later push_back could move the strings
  // and leave them dangling. env_text and envp follow the same order.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // With {"LANG", "C"} in options.env an inherited "LANG=de" is left out here and "LANG=C" added
    // below, so the child does not see both.
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : options.env) replaced = replaced || k == name;
    if (!replaced) env_text.push_back(entry);
  }
  for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = options.out_file.empty() ? "/dev/null" : options.out_file.string();
  const std::string err = options.err_file.empty() ? "/dev/null" : options.err_file.string();
  const std::string cwd = options.cwd.string();
  int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
  if (options.pipe_io) {
    // Writing to a child that died must fail with EPIPE, not end this process.
    static const bool pipe_signal_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)pipe_signal_ignored;
    if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      // Saved first, since the closes may overwrite errno.
      const int code = errno;
      ::close(to_child[0]);
      ::close(to_child[1]);
      throw std::system_error(code, std::generic_category(), "pipe");
    }
  }

  // The child reports a failed exec here; a successful one closes it unwritten.
  int report[2] = {-1, -1};
  const bool reporting = ::pipe2(report, O_CLOEXEC) == 0;
  const pid_t parent = ::getpid();
  int fork_error = 0;
  const std::function<pid_t()> fork_child = [&]() -> pid_t {
    const pid_t forked = ::fork();
    // errno belongs to the thread that forked, which may be the spawner's, so it travels back in a
    // variable.
    if (forked < 0) fork_error = errno;
    if (forked != 0) return forked;
#ifdef __linux__
    if (options.end_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent may have died before the signal was asked for.
      if (::getppid() != parent) ::_exit(127);
    }
#else
    (void)parent;
#endif
#ifdef __linux__
    if (options.confined) ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
#endif
    if (options.memory_limit) {
      // Soft and hard limit are the same, so an unprivileged child cannot raise it again; set
      // before the exec, it holds for the program from its first instruction.
      const struct rlimit cap {static_cast<rlim_t>(options.memory_limit), static_cast<rlim_t>(options.memory_limit)};
      ::setrlimit(RLIMIT_AS, &cap);
    }
    if (options.behind_parent) {
      // -1 is a valid nice level, so only errno tells a failure. Level 0 becomes 5; 17 would
      // become 22, which the system caps at 19.
      errno = 0;
      const int now = ::getpriority(PRIO_PROCESS, 0);
      if (errno == 0) ::setpriority(PRIO_PROCESS, 0, now + 5);
    }
    // Opened before the chdir, so relative output paths count from this process's folder, while a
    // relative program path counts from the child's. Errors go to err_file even with pipe_io.
    const int o = options.pipe_io ? from_child[1] : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0) ::_exit(126);
    if (options.pipe_io) ::dup2(to_child[0], 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    const int code = errno;
    if (reporting) (void)!::write(report[1], &code, sizeof code);
    ::_exit(127);
  };
#ifdef __linux__
  const pid_t pid = options.end_with_parent ? Spawner::instance().run(fork_child) : fork_child();
#else
  const pid_t pid = fork_child();
#endif
  if (pid < 0) {
    const int code = fork_error;
    // A constructor that throws gets no destructor call, so the descriptors are closed by hand
    // here and below.
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1], report[0], report[1]})
      if (fd >= 0) ::close(fd);
    throw std::system_error(code, std::generic_category(), "fork");
  }
  // Set before the report is read, because wait() needs it to reap a child whose exec failed.
  pid_ = pid;
  if (reporting) {
    ::close(report[1]);
    int code = 0;
    ssize_t got;
    while ((got = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof code)) {
      for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
        if (fd >= 0) ::close(fd);
      wait();
      throw std::system_error(code, std::generic_category(), program.string());
    }
  }
  // The child's ends must not stay open here: read_output would never see the end of the output,
  // and write_input would not notice that the child has gone.
  if (options.pipe_io) {
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
}

bool Child::write_input(const char* data, size_t size) { return in_ != -1 && write_all(in_, data, size); }

Confinement Child::confinement() const { return {}; }

size_t Child::read_output(char* data, size_t size) { return out_ == -1 ? 0 : read_some(out_, data, size); }

ParentPipes::ParentPipes() {
  static const bool pipe_signal_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)pipe_signal_ignored;
  std::fflush(stdout);
  in_ = 0;
  // Numbers from 3 up keep the copy clear of the standard descriptors. Once it exists, 1 can be
  // pointed at standard error; the other order would lose the way to the parent.
  out_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  ::dup2(2, 1);
}

size_t ParentPipes::read(char* data, size_t size) { return read_some(in_, data, size); }

bool ParentPipes::write(const char* data, size_t size) { return write_all(out_, data, size); }

void Child::close_pipes() noexcept {
  if (in_ >= 0) ::close(static_cast<int>(in_));
  if (out_ >= 0) ::close(static_cast<int>(out_));
  in_ = out_ = -1;
}

Child::~Child() {
  // Killed before waiting, or the destructor would last as long as the child does. A moved-from
  // object has pid 0 and skips this.
  if (pid_ > 0 && !done_) {
    kill();
    wait();
  }
  close_pipes();
}

bool Child::running() {
  if (done_ || pid_ <= 0) return false;
  int status = 0;
  // 0 means still running. Otherwise this call has reaped the child, and its status must be kept
  // now, as the system gives it out only once.
  if (::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) != pid_) return true;
  done_ = true;
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

int Child::wait() {
  if (done_ || pid_ <= 0) return code_;
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0 && errno == EINTR) {
  }
  done_ = true;
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return code_;
}

void Child::kill() noexcept {
  // An ended child keeps its pid until it is reaped; after that the number may belong to another
  // process, hence the check of done_.
  if (!done_ && pid_ > 0) ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

}  // namespace kx::platform
#endif
