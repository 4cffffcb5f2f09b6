#ifdef _WIN32
#include "platform/process.h"

#include <windows.h>
#include <io.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

namespace kx::platform {

std::filesystem::path executable_path() {
  std::vector<wchar_t> buf(32768);
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0) throw std::runtime_error("GetModuleFileNameW fehlgeschlagen");
  return std::filesystem::weakly_canonical(std::filesystem::path(std::wstring(buf.data(), n)));
}

long current_pid() { return static_cast<long>(GetCurrentProcessId()); }

void lower_process_priority() {
  if (!SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS))
    throw std::runtime_error("SetPriorityClass fehlgeschlagen: " + std::to_string(GetLastError()));
}

void set_thread_name(const std::string& name) {
  int n = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, w.data(), n);
  SetThreadDescription(GetCurrentThread(), w.c_str());
}

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

void set_env(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }

char path_list_separator() { return ';'; }

}  // namespace kx::platform
#endif
