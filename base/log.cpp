#include "base/log.h"
#include "platform/u8path.h"

#include <cxxabi.h>
#include <mutex>
#include <typeinfo>

#include "platform/append_file.h"
#include "platform/u8path.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace kx::log {

namespace {
std::mutex g_mutex;
platform::AppendFile g_file;

const char* level_name(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// Falls back to the raw type name when demangling fails. The demangled buffer comes from malloc,
// so it must be released with free.
std::string type_name(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return out;
}

// A value that came from outside (a file name, a reason) cannot start a line of its own:
// line breaks in a message are written out, so no line of the log can be forged.
std::string one_line(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : text::sanitize_utf8(s)) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

void append_trace(std::string& out, const std::exception& e, int depth) {
  out += "Traceback (Ausnahme";
  if (depth) out += ", Ursache";
  out += "):\n  " + type_name(e) + ": " + one_line(e.what()) + "\n";
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    append_trace(out, inner, depth + 1);
  } catch (...) {
  }
}
}  // namespace

void open(const std::filesystem::path& file) {
  std::lock_guard lock(g_mutex);
  // The earlier file is closed first, so a failed open leaves the log closed instead of writing on
  // to the old file.
  g_file.close();
  try {
    g_file = platform::AppendFile(file);
  } catch (const std::exception&) {
    throw std::runtime_error("Protokolldatei kann nicht geöffnet werden: " + platform::u8text(file));
  }
}

void close() {
  std::lock_guard lock(g_mutex);
  g_file.close();
}

static void write_raw(Level level, const std::string& message, const std::string& trace) {
  if (level == Level::Debug) return;
  std::string line = timefmt::log_timestamp() + " | " + level_name(level) + " | " + one_line(message) + "\n" + trace;
  std::lock_guard lock(g_mutex);
  g_file.write(line);
}

void write(Level level, const std::string& message) { write_raw(level, message, {}); }

void write_with_trace(const std::string& message, const std::exception& error) {
  write_raw(Level::Error, message, trace_of(error));
}

void write_with_trace(Level level, const std::string& message, const std::exception& error) {
  write_raw(level, message, trace_of(error));
}

std::string trace_of(const std::exception& error) {
  std::string out;
  append_trace(out, error, 0);
  return out;
}

}  // namespace kx::log
