#pragma once
// Process-level facilities that differ between Windows and POSIX systems.
#include <filesystem>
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

}  // namespace kx::platform
