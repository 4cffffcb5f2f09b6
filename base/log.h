#pragma once
// The shared log: one UTF-8 file appended by every process, one record per line
// "{time} | {level} | {message}", threshold INFO. Each record goes out in a single
// write on a file opened for appending, so lines of several processes never interleave.
#include <exception>
#include <filesystem>
#include <fmt/format.h>
#include <string>

namespace kx::log {

enum class Level { Debug, Info, Warning, Error };

// Opens (creates) the log file for appending. Until then records are dropped.
void open(const std::filesystem::path& file);
void close();

void write(Level level, const std::string& message);
// ERROR record followed by the lines of the error's trace.
void write_with_trace(const std::string& message, const std::exception& error);
// Same at a level below ERROR (DEBUG records are filtered out by the threshold).
void write_with_trace(Level level, const std::string& message, const std::exception& error);

template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warning(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warning, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
}

// The trace lines written for a caught error: its type and message, nested causes included.
std::string trace_of(const std::exception& error);

}  // namespace kx::log
