#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include <stdexcept>
#include <thread>

#include "platform/child.h"
#include "platform/win_text.h"

namespace kx::platform {

namespace fs = std::filesystem;

namespace {

// Quoting that CommandLineToArgvW and the C runtime read back as the same argument.
void append_quoted(std::wstring& out, const std::wstring& arg) {
  out += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
}

std::wstring command_line(const fs::path& program, const std::vector<std::string>& args) {
  std::wstring cl;
  append_quoted(cl, program.wstring());
  for (const auto& a : args) {
    cl += L' ';
    append_quoted(cl, wide(a));
  }
  return cl;
}

std::string read_all(HANDLE h) {
  std::string out;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  return out;
}

}  // namespace

CommandResult run_command(const fs::path& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w;
  if (!CreatePipe(&out_r, &out_w, &sa, 0) || !CreatePipe(&err_r, &err_w, &sa, 0))
    throw std::runtime_error("Pipe konnte nicht angelegt werden");
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  std::wstring cl = command_line(program, args);
  BOOL ok = CreateProcessW(nullptr, cl.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  const DWORD start_error = ok ? 0 : GetLastError();
  CloseHandle(out_w);
  CloseHandle(err_w);
  if (!ok) {
    CloseHandle(out_r);
    CloseHandle(err_r);
    throw std::runtime_error("Programm konnte nicht gestartet werden: " + program.string() + " (" +
                             system_error_text(start_error) + ")");
  }
  CommandResult r;
  std::thread out_reader([&] { r.out = read_all(out_r); });
  std::thread err_reader([&] { r.err = read_all(err_r); });
  DWORD waited = WaitForSingleObject(pi.hProcess, static_cast<DWORD>(limit.count()));
  if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  out_reader.join();
  err_reader.join();
  CloseHandle(out_r);
  CloseHandle(err_r);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (waited != WAIT_OBJECT_0) throw std::runtime_error("Zeitlimit überschritten: " + program.string());
  r.exit_code = static_cast<int>(code);
  return r;
}

void start_detached(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cl = command_line(program, args);
  std::wstring dir = cwd.wstring();
  if (!CreateProcessW(nullptr, cl.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr,
                      dir.empty() ? nullptr : dir.c_str(), &si, &pi))
    throw std::runtime_error("Programm konnte nicht gestartet werden: " + program.string() + " (" +
                             system_error_text(GetLastError()) + ")");
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

void start_elevated(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                    const std::string& failure_text) {
  std::wstring params = wide(quote_shell_args(args));
  auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"runas", program.c_str(), params.c_str(), cwd.c_str(), SW_HIDE));
  if (result <= 32) throw std::runtime_error(failure_text);
}

WaitResult wait_for_process(long pid, std::chrono::milliseconds limit) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return WaitResult::CannotOpen;
  DWORD r = WaitForSingleObject(h, static_cast<DWORD>(limit.count()));
  CloseHandle(h);
  if (r == WAIT_OBJECT_0) return WaitResult::Exited;
  if (r == WAIT_TIMEOUT) return WaitResult::TimedOut;
  return WaitResult::CannotOpen;
}

void show_error_box(const std::string& title, const std::string& text) {
  MessageBoxW(nullptr, wide(text).c_str(), wide(title).c_str(), MB_OK | MB_ICONERROR);
}

void copy_with_times(const fs::path& from, const fs::path& to) {
  // CopyFileW keeps the modification time and the attributes.
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE))
    throw std::runtime_error("Kopieren fehlgeschlagen: " + from.string() + " -> " + to.string() + " (" +
                             system_error_text(GetLastError()) + ")");
}

}  // namespace kx::platform
#endif
