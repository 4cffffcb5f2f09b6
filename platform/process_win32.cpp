#ifdef _WIN32
#include "platform/process.h"

#include <windows.h>
#include <psapi.h>
#include <shellapi.h>
#include <timeapi.h>
#include <io.h>
#include <malloc.h>

#include <cctype>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/win_text.h"

namespace kx::platform {

namespace {

std::string message_of(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
  // argument, hence the cast of &buf. IGNORE_INSERTS leaves placeholders such as %1 standing, as
  // there are no arguments to fill them.
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (!buf) return {};
  std::string text = narrow(buf);
  LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The C runtime's category reads codes as errno values; GetLastError() codes need the system's texts.
class WindowsCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override {
    std::string text = message_of(static_cast<DWORD>(code));
    return text.empty() ? "Windows-Fehler " + std::to_string(code) : text;
  }
};

}  // namespace

std::string system_error_text(unsigned long code) {
  std::string out = "Windows-Fehler " + std::to_string(code);
  std::string text = message_of(code);
  if (!text.empty()) out += ": " + text;
  return out;
}

std::error_code os_error(int code) {
  // Static because an error_code keeps only a pointer to its category, and categories compare
  // equal by address.
  static const WindowsCategory category;
  return {code, category};
}

std::filesystem::path executable_path() {
  // Room for the longest path Windows allows, 32767 characters and a terminator; n then counts the
  // characters without it.
  std::vector<wchar_t> buf(32768);
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0) throw std::runtime_error("GetModuleFileNameW fehlgeschlagen");
  return std::filesystem::weakly_canonical(std::filesystem::path(std::wstring(buf.data(), n)));
}

long current_pid() { return static_cast<long>(GetCurrentProcessId()); }

unsigned usable_cores() noexcept {
  DWORD_PTR process_mask = 0, system_mask = 0;
  unsigned count = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
    for (DWORD_PTR m = process_mask; m; m &= m - 1) ++count;
  if (count > 0) return count;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<unsigned>(info.dwNumberOfProcessors) : 1u;
}

// Child processes started without a priority class of their own inherit the lowered one.
void lower_process_priority() {
  if (!SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS))
    throw std::runtime_error("SetPriorityClass fehlgeschlagen: " + system_error_text(GetLastError()));
}

void return_free_memory(size_t) noexcept { _heapmin(); }

size_t heap_in_use() noexcept {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                               sizeof counters))
    return 0;
  return counters.PrivateUsage;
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

void use_parent_console() {
  auto leads_nowhere = [](DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) == FILE_TYPE_UNKNOWN;
  };
  // Each stream is judged alone: with stdout sent to a file and stderr unset, out is false and err
  // true, so the file keeps the output and just stderr moves to the console.
  const bool out = leads_nowhere(STD_OUTPUT_HANDLE), err = leads_nowhere(STD_ERROR_HANDLE);
  if (!out && !err) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  FILE* f = nullptr;
  if (out) {
    _wfreopen_s(&f, L"CONOUT$", L"w", stdout);
    // Makes GetStdHandle() agree with the reopened C stream, for code that writes to the handle
    // directly.
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
  }
  if (err) {
    _wfreopen_s(&f, L"CONOUT$", L"w", stderr);
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
  }
}

bool in_interactive_session() {
  DWORD session = 0;
  // Session 0 is where services run; a failed lookup also counts as not interactive.
  return ProcessIdToSessionId(GetCurrentProcessId(), &session) && session != 0;
}

void set_env(const std::string& name, const std::string& value) {
  // The C runtime's copy (read by getenv in libraries) and the process block (inherited
  // by child processes) both take the wide value, so no code page can change it.
  _wputenv_s(wide(name).c_str(), wide(value).c_str());
  SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

std::vector<std::string> utf8_args(int argc, char** argv) {
  int count = 0;
  LPWSTR* wargs = CommandLineToArgvW(GetCommandLineW(), &count);
  // argv serves only when the command line cannot be split; otherwise both parameters are ignored.
  if (!wargs) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(narrow(wargs[i]));
  LocalFree(wargs);
  return out;
}

std::string get_env(const std::string& name) {
  const wchar_t* v = _wgetenv(wide(name).c_str());
  return v ? narrow(v) : std::string();
}

char path_list_separator() { return ';'; }

bool pid_running(long pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return false;
  // A process that has ended stays openable while anyone (its starter, say) still holds
  // a handle to it; only its exit code tells.
  DWORD code = 0;
  const bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return alive;
}

std::optional<std::string> process_program_name(long pid) {
  if (pid <= 0) return std::nullopt;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return std::nullopt;
  wchar_t buf[32768];
  DWORD size = static_cast<DWORD>(std::size(buf));
  const bool ok = QueryFullProcessImageNameW(h, 0, buf, &size) != 0;
  CloseHandle(h);
  if (!ok) return std::nullopt;
  std::wstring name(buf, size);
  const size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name = name.substr(slash + 1);
  std::string out = narrow(name);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.size() > 4 && out.compare(out.size() - 4, 4, ".exe") == 0) out.resize(out.size() - 4);
  return out;
}

std::optional<long long> process_start(long pid) {
  if (pid <= 0) return std::nullopt;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return std::nullopt;
  // An ended process stays openable while anyone holds a handle to it.
  DWORD code = 0;
  FILETIME created{}, exited{}, kernel{}, user{};
  const bool ok = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE &&
                  GetProcessTimes(h, &created, &exited, &kernel, &user);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  // Two 32-bit halves make one count of 100 ns steps since 1601. The high half is widened first,
  // since shifting a DWORD by 32 is undefined. High 1 and low 5 give 4294967301.
  return static_cast<long long>((static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
}

std::optional<PathStamp> path_stamp(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.wstring().c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  // FILETIME counts 100 ns steps since 1601; the epoch is 11644473600 s later.
  const long long ticks = (static_cast<long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                          data.ftLastWriteTime.dwLowDateTime;
  const long long size = (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  // One second past the epoch is 116444736010000000 ticks: the subtraction leaves 10000000, and
  // times 100 makes 1000000000 ns.
  return PathStamp{(ticks - 116444736000000000LL) * 100, size};
}

std::string host_name() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &n)) return "unbekannt";
  return narrow(buf, static_cast<int>(n));
}

unsigned long long current_thread_id() { return GetCurrentThreadId(); }

void set_no_replace_start(NoReplaceStep) {}

bool move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the system itself refuses a taken name, so there is no gap
  // between a check and the move. Without MOVEFILE_COPY_ALLOWED a move to another volume fails and
  // ends in the exception.
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return true;
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
  if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) {
    // A removed file keeps its name until its last opener lets go, and the name refuses
    // a move with "access denied" meanwhile: it is taken, not unwritable.
    if (GetFileAttributesW(to.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    // Kept apart from err, so that the exception below still reports why the move failed, not the
    // lookup. A plain "file not found" here means the name is free and the refusal had another
    // cause.
    const DWORD look = GetLastError();
    if (look == ERROR_ACCESS_DENIED || look == ERROR_DELETE_PENDING) return false;
  }
  throw std::system_error(os_error(static_cast<int>(err)), narrow(to.wstring()));
}

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to, bool& refused) {
  refused = false;
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  DWORD err = GetLastError();
  // Marks the two codes that can come from another program holding the file open; any other
  // failure leaves refused false.
  refused = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
  return static_cast<int>(err);
}

// timeEndPeriod() must match each successful timeBeginPeriod() with the same value, so active_
// remembers whether there is a call to undo.
FineTimer::FineTimer() : active_(timeBeginPeriod(1) == TIMERR_NOERROR) {}

FineTimer::~FineTimer() {
  if (active_) timeEndPeriod(1);
}

}  // namespace kx::platform
#endif
