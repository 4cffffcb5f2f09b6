#pragma once
// Process- and file-level facilities that differ between Windows and POSIX systems.
#include <filesystem>
#include <optional>
#include <string>

namespace kx::platform {

// Absolute path of the running executable, links resolved.
std::filesystem::path executable_path();

long current_pid();

// Lowers the whole process to below-normal priority on Windows; does nothing elsewhere.
// Throws std::runtime_error when the system refuses.
void lower_process_priority();

// Names the calling thread (shown by debuggers and `top -H`); names longer than
// the system allows are cut.
void set_thread_name(const std::string& name);

// Whether standard output is an interactive terminal.
bool stdout_is_terminal();

// Sets or replaces an environment variable of this process.
void set_env(const std::string& name, const std::string& value);

// The separator between entries of PATH-like variables.
char path_list_separator();

// Whether a process with this id is alive. Ids of 0 or less never are.
bool pid_running(long pid);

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
bool move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces `to` by `from` in one step. Returns 0 on success, else the system error code;
// `refused` is set when the target is in use (on Windows: access denied or sharing violation).
int replace_file(const std::filesystem::path& from, const std::filesystem::path& to, bool& refused);

}  // namespace kx::platform
