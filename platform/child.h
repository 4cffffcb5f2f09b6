#pragma once
// Starting other programs: with captured output and a time limit, or detached.
#include <chrono>
#include <filesystem>
#include <string>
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

// Arguments for the Windows shell: each in double quotes, inner quotes as \", joined by blanks.
std::string quote_shell_args(const std::vector<std::string>& args);

enum class WaitResult { Exited, TimedOut, CannotOpen };
// Waits for the process `pid` to end, at most `limit`.
WaitResult wait_for_process(long pid, std::chrono::milliseconds limit);

// A blocking error box with an OK button (Windows); elsewhere the text goes to stderr.
void show_error_box(const std::string& title, const std::string& text);

// Copies a file with its modification time, replacing the target.
void copy_with_times(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kx::platform
