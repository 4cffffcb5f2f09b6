#pragma once
// Starting other programs: with captured output and a time limit, or detached.
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kx::platform {

struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` without a console window, capturing both outputs.
// A program still running after `limit` is stopped and std::runtime_error thrown.
CommandResult run_command(const std::filesystem::path& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit);

// Starts `program` in `cwd` without waiting for it. Throws when it cannot be started.
void start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& cwd);

// Starts `program` asking for administrator rights (Windows: the shell verb "runas");
// elsewhere it is started directly. Throws with `failure_text` when that fails.
void start_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& cwd, const std::string& failure_text);

// Starts `program` detached for the user at the desktop, never with this process's raised
// rights: an installer that runs elevated starts it with the token of the user's shell
// (Windows). False, with nothing started, when there is no shell to take it from. Outside
// a user's session (the service's installer) and off Windows: start_detached. Throws when
// the program cannot be started.
bool start_as_desktop_user(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& cwd);
// Whether this process runs with raised rights (Windows: an elevated token); false elsewhere.
bool process_elevated();

// Arguments for the Windows shell: each in double quotes, inner quotes as \", joined by blanks.
std::string quote_shell_args(const std::vector<std::string>& args);

enum class WaitResult { Exited, TimedOut, CannotOpen };
// Waits for the process `pid` to end, at most `limit`.
WaitResult wait_for_process(long pid, std::chrono::milliseconds limit);

// A blocking error box with an OK button (Windows); elsewhere the text goes to stderr.
void show_error_box(const std::string& title, const std::string& text);

// A program started beside this one, followed until it ends. Used where the caller
// keeps an eye on the child (tests that race processes, helpers they start).
struct ChildOptions {
  std::filesystem::path cwd;                               // empty: this process's folder
  std::vector<std::pair<std::string, std::string>> env;    // added to or replacing this process's
  std::filesystem::path out_file, err_file;                // empty: output goes nowhere
  // The child's standard input and output connected to this process (out_file is then
  // not used): write_input / read_output below. The child sees raw bytes both ways.
  bool pipe_io = false;
  // The child is ended when this process ends, also when this process is killed, and only
  // then, from whichever thread it was started (Windows: a job that ends its processes
  // when its last handle closes; Linux: the parent-death signal, asked for from a thread
  // that lives as long as the process, since the signal follows the forking thread).
  bool end_with_parent = false;
  // The child runs a step behind this process: where both want the processor, this
  // process (waiting for the child's answers and doing something with them) goes first.
  // Linux: five nice levels above this process's. Windows: the child's first thread one
  // level below normal within the priority class it inherits.
  bool behind_parent = false;
  // The child reads what it is given and gains no rights (Linux: no new privileges, so no
  // set-user-id program or file capability raises it; Windows: a job of its own in which
  // it is the only process, with no access to the desktop, the clipboard or the system's
  // settings, ended with its parent).
  bool confined = false;
  // The memory the child may take, in bytes (0: no limit). Linux: its address space
  // (RLIMIT_AS); Windows: its committed memory (the job's process limit, with confined).
  std::uint64_t memory_limit = 0;
};

// What the system holds a child to, as far as it can be read back (Windows: its job's
// limits; elsewhere nothing is read back and all stays zero).
struct Confinement {
  bool own_job = false;
  bool ends_with_parent = false;
  unsigned active_processes = 0;  // 0: no limit
  std::uint64_t memory_limit = 0;
  bool no_desktop = false;  // neither desktop, clipboard nor the system's settings
};

class Child {
 public:
  // Throws std::system_error when the program cannot be started.
  Child(const std::filesystem::path& program, const std::vector<std::string>& args, const ChildOptions& options = {});
  ~Child();  // a child still running is stopped
  Child(Child&& other) noexcept
      : pid_(other.pid_), handle_(other.handle_), job_(other.job_), in_(other.in_), out_(other.out_),
        done_(other.done_), code_(other.code_) {
    other.pid_ = 0;
    other.handle_ = 0;
    other.job_ = 0;
    other.in_ = other.out_ = -1;
    other.done_ = true;
  }
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;

  long pid() const { return pid_; }
  bool running();
  // Waits for the end and returns the exit code (128 + signal for a killed POSIX child).
  int wait();
  // Stops the child at once, without letting it clean up.
  void kill() noexcept;
  Confinement confinement() const;

  // With pipe_io: writes all bytes to the child's input; false once the child has gone.
  bool write_input(const char* data, size_t size);
  // With pipe_io: waits for output and returns how many bytes it read, 0 when the child
  // has closed its output (ended or died).
  size_t read_output(char* data, size_t size);

 private:
  void close_pipes() noexcept;

  long pid_ = 0;
  std::intptr_t handle_ = 0;  // the process handle on Windows
  std::intptr_t job_ = 0;     // a confined child's own job on Windows
  std::intptr_t in_ = -1, out_ = -1;  // this side of the pipes: descriptors, or handles on Windows
  bool done_ = false;
  int code_ = -1;
};

// The other end: a program started with pipe_io reads and writes its standard input and
// output through this as raw bytes. From construction on, whatever else the process
// prints goes to standard error, so no library's message can land inside the stream.
class ParentPipes {
 public:
  ParentPipes();
  ParentPipes(const ParentPipes&) = delete;
  ParentPipes& operator=(const ParentPipes&) = delete;
  size_t read(char* data, size_t size);  // 0 when the parent closed its end
  bool write(const char* data, size_t size);

 private:
  std::intptr_t in_ = -1, out_ = -1;
};

// Copies a file with its modification time, replacing the target.
void copy_with_times(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kx::platform
