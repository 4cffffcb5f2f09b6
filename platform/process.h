#pragma once
// Process- and file-level facilities that differ between Windows and POSIX systems.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kx::platform {

// Absolute path of the running executable, links resolved.
std::filesystem::path executable_path();

long current_pid();

// The processors this process may run on (its affinity, as `taskset` or a job object
// sets it), at least 1: a run started on two of many cores reads with two readers.
unsigned usable_cores() noexcept;

// Lowers the whole process to below-normal priority on Windows; does nothing elsewhere.
// Throws std::runtime_error when the system refuses.
void lower_process_priority();

// The program's arguments as UTF-8, the program itself first. On Windows `argv` holds
// them in the ANSI code page, where "Prüfberichte" may already be lost; they are read
// again from the wide command line. Elsewhere `argv` is taken as it is.
std::vector<std::string> utf8_args(int argc, char** argv);

// Names the calling thread (shown by debuggers and `top -H`); names longer than
// the system allows are cut.
void set_thread_name(const std::string& name);

// Hands the heap's free memory back to the system, so that a long-lived process that
// once needed much (a large document) does not keep holding it. Where the heap says
// what it holds, this is done only once at least `worth` bytes of it are free and resident.
void return_free_memory(size_t worth = size_t{48} << 20) noexcept;

// Bytes of the heap in use, for telling how much a piece of work left behind. On
// Windows the process's private bytes, which also count what the heap keeps free.
size_t heap_in_use() noexcept;

// Whether standard output is an interactive terminal.
bool stdout_is_terminal();

// The window program has no console of its own on Windows (a double click must not open
// one). Its command modes, run from a console, write there: standard output and error
// that lead nowhere are pointed at the console of the parent process, if it has one.
// Redirected output is left as it is. Does nothing elsewhere.
void use_parent_console();

// True when the process runs in a user's session, where a message box can be seen
// (on Windows not session 0, the services' session); elsewhere always.
bool in_interactive_session();

// Sets or replaces an environment variable of this process, and reads one (empty
// when unset). Values are UTF-8; on Windows they pass through the wide API.
void set_env(const std::string& name, const std::string& value);
std::string get_env(const std::string& name);

// The separator between entries of PATH-like variables.
char path_list_separator();

// Whether a process with this id is alive. Ids of 0 or less never are.
bool pid_running(long pid);

// When the process with this id started, as an opaque number that only equality means
// anything for (a process id reused by a later process comes with another start); nothing
// when there is no such process or the system will not tell.
std::optional<long long> process_start(long pid);

// The file name of the program the process with this id runs ("kestrelynx-pro"; without
// ".exe", in lower case), or nothing when it cannot be told.
std::optional<std::string> process_program_name(long pid);

// The computer's network name.
std::string host_name();

// Numeric id of the calling thread (for temporary file names).
unsigned long long current_thread_id();

// A file's or folder's own modification time (nanoseconds since the epoch) and size
// as the file system reports them; nothing when they cannot be read.
struct PathStamp {
  long long mtime_ns = 0;
  long long size = 0;
  bool operator==(const PathStamp&) const = default;
};
std::optional<PathStamp> path_stamp(const std::filesystem::path& path);

// Moves `from` to `to` only when `to` does not exist; the file appears complete
// under its new name in one step. False (and `from` left in place) when `to` exists;
// other failures throw std::system_error.
// Where hard links are missing (FAT and exFAT, as on USB sticks) a rename that refuses to
// replace does the same; where that is missing too, `to` is created exclusively and
// filled from `from`, so a reader may briefly meet it empty or half written.
bool move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The first step move_no_replace tries; tests start later, as on file systems that lack
// the earlier ones (the steps before report "not supported"). Windows has one step only.
enum class NoReplaceStep { HardLink, Rename, ExclusiveCreate };
void set_no_replace_start(NoReplaceStep step);

// Replaces `to` by `from` in one step. Returns 0 on success, else the system error code;
// `refused` is set when the target is in use (on Windows: access denied or sharing violation).
int replace_file(const std::filesystem::path& from, const std::filesystem::path& to, bool& refused);

// replace_file, tried again while the target is held open elsewhere: six tries in all
// within one second, the first again after 5 ms. 0 on success, else the last error code
// with `refused` telling whether the target was still in use.
int replace_file_retrying(const std::filesystem::path& from, const std::filesystem::path& to, bool& refused);
// A file put in place whole, so that a reader sees the old text or the new and never a
// part: `text` goes into a temporary file beside `target` (named for this process and
// thread, so two writers never share one), which then replaces `target` through
// replace_file_retrying. 0 on success; kWriteFailed when the temporary file could not be
// written (a full disk, no rights); else the error of the replace, with `refused` telling
// a target still held open elsewhere. The temporary file never stays behind.
inline constexpr int kWriteFailed = -1;
int write_replacing(const std::filesystem::path& target, std::string_view text, bool& refused);
// Stands in for the single replace step of replace_file_retrying (tests simulate a target
// held open by another process); empty: the system's.
using ReplaceStep = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to, bool& refused)>;
void set_replace_step(ReplaceStep step);

// The pause after each file of a throttled run is a few milliseconds; Windows rounds every
// wait up to its timer tick (about 15.6 ms) unless a finer tick is asked for, which this
// does while it lives. Nothing to do elsewhere.
class FineTimer {
 public:
  FineTimer();
  ~FineTimer();
  FineTimer(const FineTimer&) = delete;
  FineTimer& operator=(const FineTimer&) = delete;

 private:
  bool active_ = false;
};

// A code of the system's file and process calls (errno here, GetLastError() on Windows)
// as an error code whose message is the system's text for that code.
std::error_code os_error(int code);

}  // namespace kx::platform
