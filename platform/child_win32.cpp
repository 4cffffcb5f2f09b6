#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/child.h"
#include "platform/raw_io.h"
#include "platform/win_handle.h"
#include "platform/process.h"
#include "platform/win_text.h"

namespace kx::platform {

namespace fs = std::filesystem;

namespace {

// Wine reports a new process that ended inside Wine's own start-up, before any of the
// program ran, as "internal error" (the new process never said it was ready); on a busy
// machine that happens now and then. Nothing of such a start has run, so it is tried
// again, twice at most.
BOOL create_process(const wchar_t* program, wchar_t* command_line, BOOL inherit, DWORD flags, void* env,
                    const wchar_t* dir, STARTUPINFOW* si, PROCESS_INFORMATION* pi) {
  for (int attempt = 0;; ++attempt) {
    if (CreateProcessW(program, command_line, nullptr, nullptr, inherit, flags, env, dir, si, pi)) return TRUE;
    const DWORD err = GetLastError();
    if (err != ERROR_INTERNAL_ERROR || attempt == 2) return FALSE;
    Sleep(static_cast<DWORD>(100 * (attempt + 1)));
    SetLastError(err);
  }
}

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

// Inheritable handles go to every child started while they exist; a pipe end that leaked
// into another child would keep that pipe open after its own child ended. Every start
// that hands out inheritable handles holds this from making them until they are closed.
std::mutex& inheritance_lock() {
  static std::mutex m;
  return m;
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
  UniqueHandle out_r, err_r, process;
  {
    std::lock_guard start_lock(inheritance_lock());
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    UniqueHandle out_w, err_w;
    if (!CreatePipe(out_r.put(), out_w.put(), &sa, 0) || !CreatePipe(err_r.put(), err_w.put(), &sa, 0))
      throw std::runtime_error("Pipe konnte nicht angelegt werden");
    SetHandleInformation(out_r.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r.get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out_w.get();
    si.hStdError = err_w.get();
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    std::wstring cl = command_line(program, args);
    if (!create_process(nullptr, cl.data(), TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      const DWORD code = GetLastError();
      throw std::runtime_error("Programm konnte nicht gestartet werden: " + narrow(program.wstring()) + " (" +
                               system_error_text(code) + ")");
    }
    CloseHandle(pi.hThread);
    process.reset(pi.hProcess);
  }  // the child's pipe ends close here, so the readers see its end
  CommandResult r;
  std::thread out_reader([&] { r.out = read_all(out_r.get()); });
  std::thread err_reader([&] { r.err = read_all(err_r.get()); });
  const DWORD waited = WaitForSingleObject(process.get(), static_cast<DWORD>(limit.count()));
  if (waited != WAIT_OBJECT_0) TerminateProcess(process.get(), 1);
  out_reader.join();
  err_reader.join();
  DWORD code = 1;
  GetExitCodeProcess(process.get(), &code);
  if (waited != WAIT_OBJECT_0) throw std::runtime_error("Zeitlimit überschritten: " + narrow(program.wstring()));
  r.exit_code = static_cast<int>(code);
  return r;
}

void start_detached(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cl = command_line(program, args);
  std::wstring dir = cwd.wstring();
  if (!create_process(nullptr, cl.data(), FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr,
                      dir.empty() ? nullptr : dir.c_str(), &si, &pi))
    throw std::runtime_error("Programm konnte nicht gestartet werden: " + narrow(program.wstring()) + " (" +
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

bool process_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated;
}

namespace {

// The user's shell in this session: the owner of the shell window, else the desktop's
// explorer.exe in this session (a shell that keeps no shell window, Wine's among them).
DWORD shell_process() {
  DWORD pid = 0;
  if (HWND shell = GetShellWindow(); shell && GetWindowThreadProcessId(shell, &pid) && pid) return pid;
  DWORD own_session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &own_session)) return 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !pid; more = Process32NextW(snapshot, &entry)) {
    DWORD session = 0;
    if (_wcsicmp(entry.szExeFile, L"explorer.exe") == 0 && ProcessIdToSessionId(entry.th32ProcessID, &session) &&
        session == own_session)
      pid = entry.th32ProcessID;
  }
  CloseHandle(snapshot);
  return pid;
}

}  // namespace

bool start_as_desktop_user(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd) {
  if (!in_interactive_session() || !process_elevated()) {
    start_detached(program, args, cwd);
    return true;
  }
  // The shell runs with the user's own rights; a process started with its token does too.
  auto fail = [&](const char* step) {
    throw std::runtime_error(std::string("Programm kann nicht ohne Administratorrechte gestartet werden (") + step +
                             "): " + system_error_text(GetLastError()));
  };
  const DWORD shell_pid = shell_process();
  if (!shell_pid) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, shell_pid);
  if (!process) fail("Shell-Prozess");
  HANDLE token = nullptr, primary = nullptr;
  const BOOL opened = OpenProcessToken(process, TOKEN_DUPLICATE, &token);
  CloseHandle(process);
  if (!opened) fail("Shell-Token");
  const BOOL duplicated = DuplicateTokenEx(token, TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY |
                                                      TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID,
                                           nullptr, SecurityImpersonation, TokenPrimary, &primary);
  CloseHandle(token);
  if (!duplicated) fail("Token-Kopie");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cl = command_line(program, args);
  std::wstring dir = cwd.wstring();
  const BOOL started = CreateProcessWithTokenW(primary, 0, nullptr, cl.data(), CREATE_NO_WINDOW, nullptr,
                                               dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  const DWORD err = GetLastError();
  CloseHandle(primary);
  if (!started) {
    SetLastError(err);
    fail("Start");
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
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
    throw std::runtime_error("Kopieren fehlgeschlagen: " + narrow(from.wstring()) + " -> " + narrow(to.wstring()) + " (" +
                             system_error_text(GetLastError()) + ")");
}

namespace {

// This process's environment with `extra` added or replacing entries of the same name
// (names compare without case, as Windows does), as the block CreateProcessW takes.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::wstring> entries;
  wchar_t* env = GetEnvironmentStringsW();
  for (const wchar_t* e = env; e && *e; e += wcslen(e) + 1) entries.emplace_back(e);
  if (env) FreeEnvironmentStringsW(env);
  for (const auto& [k, v] : extra) {
    const std::wstring name = wide(k);
    std::erase_if(entries, [&](const std::wstring& entry) {
      const size_t eq = entry.find(L'=', 1);  // entries like "=C:=C:\\" start with '='
      return eq == name.size() && _wcsnicmp(entry.c_str(), name.c_str(), name.size()) == 0;
    });
    entries.push_back(name + L"=" + wide(v));
  }
  std::wstring block;
  for (const auto& e : entries) block += e + L'\0';
  block += L'\0';
  return block;
}

HANDLE open_for_child(const fs::path& file) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  const wchar_t* name = file.empty() ? L"NUL" : file.c_str();
  return CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A job that ends every process in it when its last handle closes: this process keeps
// the only handle, so the system closes it, and ends the children, whenever this process
// ends, also when it is killed. Null when the system refuses one.
HANDLE children_job() {
  static const HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (!j) return HANDLE{};
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(j);
      return HANDLE{};
    }
    return j;
  }();
  return job;
}

// A confined child's own job: it is the job's only process (it cannot start another),
// with a ceiling on its memory, no way to the desktop, the clipboard, other processes'
// windows or the system's settings, and it ends when the job's handle closes.
HANDLE confined_job(std::uint64_t memory_limit) {
  HANDLE j = CreateJobObjectW(nullptr, nullptr);
  if (!j) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  limits.BasicLimitInformation.ActiveProcessLimit = 1;
  if (memory_limit) {
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limits.ProcessMemoryLimit = static_cast<SIZE_T>(memory_limit);
  }
  JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
  ui.UIRestrictionsClass = JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_DISPLAYSETTINGS |
                           JOB_OBJECT_UILIMIT_EXITWINDOWS | JOB_OBJECT_UILIMIT_GLOBALATOMS |
                           JOB_OBJECT_UILIMIT_HANDLES | JOB_OBJECT_UILIMIT_READCLIPBOARD |
                           JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS | JOB_OBJECT_UILIMIT_WRITECLIPBOARD;
  if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
      !SetInformationJobObject(j, JobObjectBasicUIRestrictions, &ui, sizeof ui)) {
    CloseHandle(j);
    return nullptr;
  }
  return j;
}

}  // namespace

Child::Child(const fs::path& program, const std::vector<std::string>& args, const ChildOptions& options) {
  std::lock_guard start_lock(inheritance_lock());
  UniqueHandle out, child_in, parent_in, parent_out;
  if (options.pipe_io) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    if (CreatePipe(child_in.put(), parent_in.put(), &sa, 0) && CreatePipe(parent_out.put(), out.put(), &sa, 0)) {
      SetHandleInformation(parent_in.get(), HANDLE_FLAG_INHERIT, 0);
      SetHandleInformation(parent_out.get(), HANDLE_FLAG_INHERIT, 0);
    }
  } else {
    out.reset(open_for_child(options.out_file));
  }
  UniqueHandle err(open_for_child(options.err_file));
  if (!out || !err || (options.pipe_io && (!child_in || !parent_out))) {
    const DWORD code = GetLastError();
    throw std::system_error(os_error(static_cast<int>(code)), "Ausgabedatei für " + narrow(program.wstring()));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = options.pipe_io ? child_in.get() : GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out.get();
  si.hStdError = err.get();
  PROCESS_INFORMATION pi{};
  std::wstring cl = command_line(program, args);
  std::wstring env = environment_block(options.env);
  // Put in the job before it runs a single instruction, so it cannot start anything
  // outside it.
  UniqueHandle own_job(options.confined ? confined_job(options.memory_limit) : nullptr);
  if (options.confined && !own_job.get())
    throw std::system_error(os_error(static_cast<int>(GetLastError())), "Auftragsobjekt für die Lesehilfe");
  const HANDLE job = own_job.get() ? own_job.get() : options.end_with_parent ? children_job() : nullptr;
  const bool suspended = job || options.behind_parent;
  if (!create_process(program.c_str(), cl.data(), TRUE,
                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (suspended ? CREATE_SUSPENDED : 0), env.data(),
                      options.cwd.empty() ? nullptr : options.cwd.c_str(), &si, &pi)) {
    const DWORD code = GetLastError();
    throw std::system_error(os_error(static_cast<int>(code)), narrow(program.wstring()));
  }
  UniqueHandle thread(pi.hThread);
  if (job && !AssignProcessToJobObject(job, pi.hProcess)) {
    // A confined child outside its job would read with nothing holding it: not started.
    if (own_job.get()) {
      const DWORD code = GetLastError();
      TerminateProcess(pi.hProcess, 1);
      CloseHandle(pi.hProcess);
      throw std::system_error(os_error(static_cast<int>(code)), "Lesehilfe nicht in ihr Auftragsobjekt aufgenommen");
    }
    // A child outside the job would only outlive a killed parent; it still runs.
    std::fprintf(stderr, "Kindprozess nicht an diesen Prozess gebunden (Fehler %lu)\n", GetLastError());
  }
  job_ = reinterpret_cast<std::intptr_t>(own_job.release());
  if (options.behind_parent) SetThreadPriority(pi.hThread, THREAD_PRIORITY_BELOW_NORMAL);
  if (suspended) ResumeThread(pi.hThread);
  pid_ = static_cast<long>(pi.dwProcessId);
  handle_ = reinterpret_cast<std::intptr_t>(pi.hProcess);
  if (options.pipe_io) {
    in_ = reinterpret_cast<std::intptr_t>(parent_in.release());
    out_ = reinterpret_cast<std::intptr_t>(parent_out.release());
  }
}

bool Child::write_input(const char* data, size_t size) { return in_ != -1 && write_all(in_, data, size); }

size_t Child::read_output(char* data, size_t size) { return out_ == -1 ? 0 : read_some(out_, data, size); }

ParentPipes::ParentPipes() {
  HANDLE self = GetCurrentProcess();
  HANDLE out = nullptr;
  DuplicateHandle(self, GetStdHandle(STD_OUTPUT_HANDLE), self, &out, 0, FALSE, DUPLICATE_SAME_ACCESS);
  in_ = reinterpret_cast<std::intptr_t>(GetStdHandle(STD_INPUT_HANDLE));
  out_ = reinterpret_cast<std::intptr_t>(out);
  fflush(stdout);
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
  _dup2(_fileno(stderr), _fileno(stdout));
}

size_t ParentPipes::read(char* data, size_t size) { return read_some(in_, data, size); }

bool ParentPipes::write(const char* data, size_t size) { return write_all(out_, data, size); }

void Child::close_pipes() noexcept {
  if (in_ != -1) CloseHandle(reinterpret_cast<HANDLE>(in_));
  if (out_ != -1) CloseHandle(reinterpret_cast<HANDLE>(out_));
  in_ = out_ = -1;
}

Child::~Child() {
  if (handle_ && !done_) {
    kill();
    wait();
  }
  if (handle_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  if (job_) CloseHandle(reinterpret_cast<HANDLE>(job_));
  close_pipes();
}

Confinement Child::confinement() const {
  Confinement c;
  if (!job_) return c;
  const HANDLE job = reinterpret_cast<HANDLE>(job_);
  c.own_job = true;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  if (QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits, nullptr)) {
    const DWORD flags = limits.BasicLimitInformation.LimitFlags;
    c.ends_with_parent = flags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (flags & JOB_OBJECT_LIMIT_ACTIVE_PROCESS) c.active_processes = limits.BasicLimitInformation.ActiveProcessLimit;
    if (flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) c.memory_limit = limits.ProcessMemoryLimit;
  }
  JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
  if (QueryInformationJobObject(job, JobObjectBasicUIRestrictions, &ui, sizeof ui, nullptr))
    c.no_desktop = (ui.UIRestrictionsClass & JOB_OBJECT_UILIMIT_DESKTOP) &&
                   (ui.UIRestrictionsClass & JOB_OBJECT_UILIMIT_READCLIPBOARD) &&
                   (ui.UIRestrictionsClass & JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS);
  return c;
}

bool Child::running() {
  if (done_ || !handle_) return false;
  if (WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0) == WAIT_TIMEOUT) return true;
  wait();
  return false;
}

int Child::wait() {
  if (done_ || !handle_) return code_;
  WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(reinterpret_cast<HANDLE>(handle_), &code);
  done_ = true;
  code_ = static_cast<int>(code);
  return code_;
}

void Child::kill() noexcept {
  if (!done_ && handle_) TerminateProcess(reinterpret_cast<HANDLE>(handle_), 137);
}

}  // namespace kx::platform
#endif
