#ifdef _WIN32
#include "platform/process.h"

#include <windows.h>
#include <io.h>

#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/win_text.h"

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
  // Looked up at run time: older Windows versions and MinGW's headers lack it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  auto fn = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (fn) fn(GetCurrentThread(), w.c_str());
}

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

void set_env(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }

char path_list_separator() { return ';'; }

bool pid_running(long pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  CloseHandle(h);
  return true;
}

std::optional<PathStamp> path_stamp(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.wstring().c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  // FILETIME counts 100 ns steps since 1601; the epoch is 11644473600 s later.
  const long long ticks = (static_cast<long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                          data.ftLastWriteTime.dwLowDateTime;
  const long long size = (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return PathStamp{(ticks - 116444736000000000LL) * 100, size};
}

std::string host_name() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &n)) return "unbekannt";
  return narrow(buf, static_cast<int>(n));
}

unsigned long long current_thread_id() { return GetCurrentThreadId(); }

bool move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  throw std::system_error(static_cast<int>(err), std::system_category(), to.string());
}

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to, bool& refused) {
  refused = false;
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  DWORD err = GetLastError();
  refused = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
  return static_cast<int>(err);
}

}  // namespace kx::platform
#endif
