// The Windows side of the platform layer, run under Wine in CI. The test program is
// also its own child process and its own service (see main).
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "util/winpath.h"
#include "platform/append_file.h"
#include "platform/child.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/service_host.h"
#include "platform/service_command.h"
#include "platform/u8path.h"
#include "platform/win_text.h"
#include "update/update_values.h"

namespace fs = std::filesystem;
using namespace kx;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

fs::path self() { return platform::executable_path(); }

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

fs::path temp_dir(const std::string& tag) {
  fs::path d = fs::temp_directory_path() / ("kxwin-" + tag + "-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

}  // namespace

TEST(WindowsRules, PathsArgumentsVersionsDigests) {
  EXPECT_EQ(winpath::windows_normpath("C:/Daten//Archiv/./a/../b.pdf"), "C:\\Daten\\Archiv\\b.pdf");
  EXPECT_EQ(winpath::windows_normpath("\\\\srv\\share\\"), "\\\\srv\\share\\");
  EXPECT_EQ(winpath::windows_normpath("C:\\"), "C:\\");
  EXPECT_EQ(winpath::windows_normpath(""), ".");
  EXPECT_EQ(winpath::unc_share_root_of("//Srv/Share/x"), "\\\\Srv\\Share");
  EXPECT_FALSE(winpath::unc_share_root_of("C:\\x"));
  EXPECT_EQ(platform::quote_shell_args({"--apply-update", "C:\\a \"b\"\\x.exe"}),
            "\"--apply-update\" \"C:\\a \\\"b\\\"\\x.exe\"");
  EXPECT_GT(update::_version_tuple("2.10.6-beta1"), update::_version_tuple("2.10.6"));
  EXPECT_EQ(update::_normalize_sha256("SHA256:" + std::string(64, 'F')), std::string(64, 'f'));
  EXPECT_THROW(update::_safe_update_url("..\\x.exe", "https://h/update/"), std::runtime_error);
}

// German folder names are the normal case: UTF-8 text must reach the file system and the
// environment unchanged, never through the ANSI code page.
TEST(WindowsText, GermanNamesReachFilesAndEnvironment) {
  const fs::path dir = temp_dir("u8");
  const std::string name = "Prüfberichte Köln ß €";
  ASSERT_TRUE(CreateDirectoryW((dir / platform::wide(name)).c_str(), nullptr));
  const fs::path made = platform::u8path(platform::u8text(dir) + "\\" + name);
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_EQ(platform::u8text(made.filename()), name);
  EXPECT_EQ(platform::narrow(made.filename().wstring()), name);

  platform::set_env("KX_U8_PROBE", "C:\\Daten\\" + name);
  EXPECT_EQ(platform::get_env("KX_U8_PROBE"), "C:\\Daten\\" + name);
  wchar_t block[256] = {};
  ASSERT_GT(GetEnvironmentVariableW(L"KX_U8_PROBE", block, 256), 0u);  // what a child process inherits
  EXPECT_EQ(platform::narrow(block), "C:\\Daten\\" + name);
  EXPECT_EQ(platform::get_env("KX_U8_UNSET"), "");
  fs::remove_all(dir);
}

// The shared log: two writers on one file (as two processes are), each record whole and
// at the end, the file readable and deletable while it is held open.
TEST(WindowsFiles, AppendingWritersKeepWholeRecords) {
  const fs::path dir = temp_dir("append");
  const fs::path file = platform::u8path(platform::u8text(dir) + "\\Protokoll Prüfung.log");
  {
    platform::AppendFile a(file), b(file);
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(a.write("a" + std::to_string(i) + " Größe\n"));
      ASSERT_TRUE(b.write("b" + std::to_string(i) + " Größe\n"));
    }
    const std::string both = slurp(file);  // readable while both hold it open
    EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 100);
  }
  std::string all = slurp(file);
  EXPECT_EQ(all.substr(0, 22), "a0 Größe\nb0 Größe\n");
  EXPECT_NE(all.find("b49 Größe\n"), std::string::npos);
  platform::AppendFile again(file);  // reopened: appends after what is there
  ASSERT_TRUE(again.write("c\n"));
  EXPECT_EQ(slurp(file).size(), all.size() + 2);
  EXPECT_THROW(platform::AppendFile(dir / "fehlt" / "x.log"), std::system_error);
  again.close();
  fs::remove_all(dir);
}

// A followed child: German arguments, environment and working folder reach it whole, its
// output lands in the files given, and a child that hangs can be stopped.
TEST(WindowsProcesses, FollowedChildGetsUtf8AndCanBeStopped) {
  const fs::path dir = temp_dir("child");
  const fs::path cwd = platform::u8path(platform::u8text(dir) + "\\Verträge Köln");
  fs::create_directories(cwd);
  platform::ChildOptions o;
  o.cwd = cwd;
  o.env = {{"KX_CHILD_ENV", "Grüße"}};
  o.out_file = dir / "out.txt";
  o.err_file = dir / "err.txt";
  {
    platform::Child c(self(), {"--child-args", "Mietvertrag Müller.pdf"}, o);
    EXPECT_GT(c.pid(), 0);
    EXPECT_EQ(c.wait(), 7);
    EXPECT_FALSE(c.running());
  }
  EXPECT_EQ(slurp(dir / "out.txt"), "Mietvertrag Müller.pdf|Grüße|Verträge Köln\r\n");

  platform::Child sleeper(self(), {"--child-sleep", "60000"});
  EXPECT_TRUE(sleeper.running());
  sleeper.kill();
  EXPECT_NE(sleeper.wait(), 0);
  EXPECT_FALSE(sleeper.running());
  EXPECT_THROW(platform::Child(dir / "fehlt.exe", {}), std::system_error);
  std::error_code ec;
  fs::remove_all(dir, ec);  // Wine may hold an ended child's working folder a moment longer
}

// A reader of hostile files runs in a job of its own: the only process there, with a
// ceiling on its memory, no desktop, clipboard or system settings, ended with its parent.
TEST(WindowsProcesses, AConfinedChildIsHeldByItsOwnJob) {
  platform::ChildOptions o;
  o.confined = true;
  o.memory_limit = std::uint64_t{256} << 20;
  platform::Child c(self(), {"--child-sleep", "60000"}, o);
  EXPECT_TRUE(c.running());
  // Wine takes the job and its limits but answers none of them back (nor whether the
  // process is in a job): what the limits are is seen on Windows only.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
    c.kill();
    c.wait();
    GTEST_SKIP() << "Wine reads no job limits back";
  }
  const platform::Confinement held = c.confinement();
  EXPECT_TRUE(held.own_job);
  EXPECT_TRUE(held.ends_with_parent);
  EXPECT_EQ(held.active_processes, 1u);
  EXPECT_EQ(held.memory_limit, std::uint64_t{256} << 20);
  EXPECT_TRUE(held.no_desktop);
  BOOL in_job = FALSE;
  EXPECT_TRUE(IsProcessInJob(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(c.pid())),
                             nullptr, &in_job));
  EXPECT_TRUE(in_job);
  c.kill();
  c.wait();
  // Others have no job of their own.
  platform::Child plain(self(), {"--child-sleep", "10"});
  EXPECT_FALSE(plain.confinement().own_job);
  plain.wait();
}

TEST(WindowsProcesses, LivenessWaitsAndPriority) {
  EXPECT_TRUE(platform::pid_running(platform::current_pid()));
  EXPECT_FALSE(platform::pid_running(0));
  EXPECT_EQ(platform::wait_for_process(999999, 100ms), platform::WaitResult::CannotOpen);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cl = L"\"" + self().wstring() + L"\" --child-sleep 1500";
  ASSERT_TRUE(CreateProcessW(nullptr, cl.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  const long pid = static_cast<long>(pi.dwProcessId);
  EXPECT_TRUE(platform::pid_running(pid));
  EXPECT_EQ(platform::wait_for_process(pid, 200ms), platform::WaitResult::TimedOut);
  EXPECT_EQ(platform::wait_for_process(pid, 10000ms), platform::WaitResult::Exited);
  EXPECT_FALSE(platform::pid_running(pid));  // ended, though its handle is still held here
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  platform::lower_process_priority();
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(BELOW_NORMAL_PRIORITY_CLASS));
}

TEST(WindowsProcesses, CommandsWithCapturedOutputAndTimeLimit) {
  auto r = platform::run_command(self(), {"--child-echo", "42", "Grüße aus dem Kind"}, 20s);
  EXPECT_EQ(r.exit_code, 42);
  EXPECT_NE(r.out.find("Grüße aus dem Kind"), std::string::npos);
  EXPECT_NE(r.err.find("auf stderr"), std::string::npos);
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(platform::run_command(self(), {"--child-sleep", "30000"}, 1500ms), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(WindowsFiles, ExclusiveMoveRefusedReplaceAndFileTimes) {
  fs::path d = temp_dir("files");
  put(d / "a.tmp", "a");
  put(d / "b.tmp", "b");
  EXPECT_TRUE(platform::move_no_replace(d / "a.tmp", d / "indexing.lock"));
  EXPECT_FALSE(platform::move_no_replace(d / "b.tmp", d / "indexing.lock"));  // exists: never replaced
  EXPECT_EQ(slurp(d / "indexing.lock"), "a");

  // A reader holding the status file open without delete sharing refuses the replace.
  put(d / "status.json", "alt");
  put(d / "status.tmp", "neu");
  HANDLE h = CreateFileW((d / "status.json").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  bool refused = false;
  EXPECT_NE(platform::replace_file(d / "status.tmp", d / "status.json", refused), 0);
  EXPECT_TRUE(refused);
  CloseHandle(h);
  EXPECT_EQ(platform::replace_file(d / "status.tmp", d / "status.json", refused), 0);
  EXPECT_EQ(slurp(d / "status.json"), "neu");

  put(d / "prog.exe", "programm");
  fs::last_write_time(d / "prog.exe", fs::file_time_type::clock::now() - 48h);
  platform::copy_with_times(d / "prog.exe", d / "copy.exe");
  EXPECT_EQ(fs::last_write_time(d / "copy.exe"), fs::last_write_time(d / "prog.exe"));

  // Stamps are in Unix time: two days back from now, to the second, and the size.
  auto stamp = platform::path_stamp(d / "copy.exe");
  ASSERT_TRUE(stamp);
  const long long expected = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 (std::chrono::system_clock::now() - 48h).time_since_epoch()).count();
  EXPECT_LT(std::llabs(stamp->mtime_ns - expected), 5'000'000'000LL);
  EXPECT_EQ(stamp->size, 8);
  EXPECT_TRUE(platform::path_stamp(d));
  EXPECT_FALSE(platform::path_stamp(d / "fehlt"));
  fs::remove_all(d);
}

TEST(WindowsFiles, ErrorsCarryTheSystemsTextForTheirCode) {
  auto system_text = [](DWORD code) {
    wchar_t buf[512] = {};
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf, 512, nullptr);
    std::string t = platform::narrow(buf, static_cast<int>(n));
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    return t;
  };
  // The codes mean other things as errno values (3: no such process, 32: broken pipe).
  for (DWORD code : {DWORD{ERROR_PATH_NOT_FOUND}, DWORD{ERROR_SHARING_VIOLATION}, DWORD{ERROR_ACCESS_DENIED}}) {
    ASSERT_FALSE(system_text(code).empty());
    EXPECT_EQ(platform::os_error(static_cast<int>(code)).message(), system_text(code));
    EXPECT_EQ(platform::system_error_text(code), "Windows-Fehler " + std::to_string(code) + ": " + system_text(code));
  }
  fs::path d = temp_dir("errors");
  put(d / "a.tmp", "a");
  try {
    platform::move_no_replace(d / "a.tmp", d / "fehlt" / "indexing.lock");
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ERROR_PATH_NOT_FOUND);
    EXPECT_NE(std::string(e.what()).find(system_text(ERROR_PATH_NOT_FOUND)), std::string::npos) << e.what();
  }
  fs::remove_all(d);
}

TEST(WindowsFiles, ReplaceWaitsForAReaderThatLetsGo) {
  fs::path d = temp_dir("retry");
  put(d / "settings.json", "alt");
  put(d / "settings.tmp", "neu");
  HANDLE h = CreateFileW((d / "settings.json").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::thread reader([h] {
    Sleep(200);
    CloseHandle(h);
  });
  bool refused = false;
  EXPECT_EQ(platform::replace_file_retrying(d / "settings.tmp", d / "settings.json", refused), 0);
  reader.join();
  EXPECT_EQ(slurp(d / "settings.json"), "neu");
  fs::remove_all(d);
}

TEST(WindowsFiles, ProcessesRacingForTheLockFile) {
  fs::path d = temp_dir("race");
  for (int round = 0; round < 15; ++round) {
    fs::path lock = d / ("indexing" + std::to_string(round) + ".lock");
    fs::path go = d / ("go" + std::to_string(round));
    std::vector<PROCESS_INFORMATION> kids;
    std::vector<fs::path> outs;
    for (int i = 0; i < 3; ++i) {
      fs::path out = d / ("out" + std::to_string(round) + "-" + std::to_string(i));
      outs.push_back(out);
      std::wstring cl = L"\"" + self().wstring() + L"\" --child-lock \"" + lock.wstring() + L"\" \"" + go.wstring() +
                        L"\" \"" + out.wstring() + L"\"";
      STARTUPINFOW si{};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi{};
      // Wine's process start fails now and then with an internal error when its server is
      // busy: tried again. Whatever happens, the racers already started are let go.
      bool started = false;
      DWORD error = 0;
      for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        started = CreateProcessW(nullptr, cl.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                                 &pi);
        if (!started) {
          error = GetLastError();
          Sleep(200);
        }
      }
      if (!started) put(go, "");
      ASSERT_TRUE(started) << "round " << round << ", process " << i << ": error " << error;
      kids.push_back(pi);
    }
    put(go, "");
    int won = 0;
    for (size_t i = 0; i < kids.size(); ++i) {
      WaitForSingleObject(kids[i].hProcess, 30000);
      CloseHandle(kids[i].hThread);
      CloseHandle(kids[i].hProcess);
      won += slurp(outs[i]) == "won";
    }
    ASSERT_EQ(won, 1) << "round " << round;
  }
  fs::remove_all(d);
}

TEST(WindowsSecrets, MachineBoundRoundTrip) {
  // Wine's data protection is not the real one: only the round trip and the error
  // path are checked here, not the protection itself.
  auto blob = platform::protect_local_machine("Passwort mit Umlauten äöüß");
  ASSERT_TRUE(blob);
  EXPECT_NE(*blob, "Passwort mit Umlauten äöüß");
  EXPECT_EQ(platform::unprotect(*blob), "Passwort mit Umlauten äöüß");
  EXPECT_THROW(platform::unprotect("kein Schutzblock"), std::runtime_error);
}

// The test program is registered as the service itself, through the same command
// code as the real program, around a stand-in for the indexing loop that reports
// into a file beside the executable.
namespace {

constexpr const char* kTestService = "KxTestService";

fs::path stand_in_status(const fs::path& exe) { return exe.parent_path() / "service-status.txt"; }

platform::ServiceCommandSetup stand_in_setup() {
  platform::ServiceCommandSetup setup;
  setup.identity = {kTestService, "Kestrelynx Testdienst", "Dienst der Tests", ""};
  setup.exe = self();
  setup.data_dir = setup.exe.parent_path() / "data";
  const fs::path status = stand_in_status(setup.exe);
  setup.make = [status](platform::ServiceReport) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    return platform::HostedService{[status, stop] {
                                     for (int i = 0; !*stop; ++i) {
                                       put(status, "running " + std::to_string(i));
                                       Sleep(100);
                                     }
                                     put(status, "stopped");
                                   },
                                   [stop] { *stop = true; }};
  };
  return setup;
}

int service(const fs::path& program, const std::string& action) {
  return platform::run_command(program, {"--service", action}, 60s).exit_code;
}

}  // namespace

// The event log's record of a source: its message file and entry types, if registered.
std::optional<std::pair<std::wstring, DWORD>> event_source(const std::string& name) {
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + platform::wide(name);
  wchar_t file[1024] = {};
  DWORD file_size = sizeof file, types = 0, types_size = sizeof types, kind = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &kind,
                   file, &file_size) != ERROR_SUCCESS)
    return std::nullopt;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"TypesSupported", RRF_RT_REG_DWORD, nullptr, &types,
                   &types_size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::pair{std::wstring(file), types};
}

TEST(WindowsService, CommandsInstallMoveStartStopRemove) {
  fs::path d = temp_dir("svc");
  fs::path first = d / "alt" / "kx-dienst.exe", moved = d / "neu" / "kx-dienst.exe";
  for (const fs::path& p : {first, moved}) {
    fs::create_directories(p.parent_path());
    fs::copy_file(self(), p);
  }
  const std::string name = kTestService;
  const std::string sid = platform::service_sid(name);
  auto registered = [&](const fs::path& exe) { return "\"" + exe.string() + "\" --service run"; };
  if (service(first, "remove") == 0) eventually([&] { return platform::query_service(name).command_line.empty(); });

  EXPECT_EQ(service(first, "pause"), 1);  // unknown action
  EXPECT_EQ(platform::query_service(name).command_line, "");
  EXPECT_EQ(service(first, "stop"), 0);    // not installed: stopping never fails
  EXPECT_EQ(service(first, "remove"), 1);  // not installed
  EXPECT_EQ(service(first, "start"), 1);
  EXPECT_EQ(service(first, "run"), 1);     // started from a console, not by the manager

  auto state = [&](const fs::path& exe) { return platform::query_service_status(name, exe); };
  using S = platform::ServiceStatus;
  EXPECT_EQ(state(first), S::NotInstalled);
  EXPECT_FALSE(platform::service_registration_matches_current_exe(name, first));

  // A registration under the system's account, as older versions made it, moves to the
  // service's own account.
  ASSERT_EQ(platform::install_service({name, "Kestrelynx Testdienst", "alt", ""}, registered(first)), 0);
  EXPECT_EQ(platform::query_service(name).account, "LocalSystem");
  const auto installed = platform::run_command(first, {"--service", "install"}, 60s);
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(platform::query_service(name).command_line, registered(first));
  EXPECT_EQ(platform::query_service(name).account, "NT SERVICE\\" + name);
  if (!under_wine()) {
    // Wine keeps no access lists of its own (it shows what the Unix mode says) and none on
    // services: on Windows the service's account may change the program folder and the
    // data, the users the data only, and the account may start, stop and re-configure its
    // own entry.
    const std::string modify = "(A;OICI;0x1301bf;;;";
    EXPECT_NE(platform::security_of(first.parent_path()).find(modify + sid + ")"), std::string::npos)
        << platform::security_of(first.parent_path());
    const std::string data = platform::security_of(first.parent_path() / "data");
    EXPECT_NE(data.find(modify + sid + ")"), std::string::npos) << data;
    EXPECT_NE(data.find(modify + "BU)"), std::string::npos) << data;
    EXPECT_EQ(platform::security_of(first.parent_path()).find(modify + "BU)"), std::string::npos);
    const std::string entry = platform::service_security(name);
    EXPECT_NE(entry.find(";;;" + sid + ")"), std::string::npos) << entry;
  }
  EXPECT_EQ(event_source(name), std::make_pair(first.wstring(), DWORD{7}));
  EXPECT_EQ(state(first), S::Stopped);
  EXPECT_EQ(state(moved), S::ForeignPath);
  // Windows compares paths without regard to case.
  std::string upper = first.string();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  EXPECT_TRUE(platform::service_registration_matches_current_exe(name, upper));
  EXPECT_FALSE(platform::service_registration_matches_current_exe(name, moved));
  EXPECT_EQ(service(first, "install"), 0);  // again: re-configured, not refused
  ASSERT_EQ(service(moved, "install"), 0);  // a new folder takes the registration along
  EXPECT_EQ(platform::query_service(name).command_line, registered(moved));
  EXPECT_EQ(event_source(name).value_or(std::pair{std::wstring(), DWORD{0}}).first, moved.wstring());

  ASSERT_EQ(service(moved, "start"), 0);
  EXPECT_TRUE(eventually([&] { return slurp(stand_in_status(moved)).rfind("running", 0) == 0; }));
  EXPECT_FALSE(fs::exists(stand_in_status(first)));
  EXPECT_EQ(state(moved), S::Running);
  EXPECT_EQ(service(moved, "start"), 1);  // already running
  auto query = platform::run_command("sc.exe", {"query", name}, 20s);
  EXPECT_NE(query.out.find("RUNNING"), std::string::npos) << query.out;
  EXPECT_EQ(service(moved, "stop"), 0);
  EXPECT_TRUE(eventually([&] { return slurp(stand_in_status(moved)) == "stopped"; }));
  EXPECT_EQ(service(moved, "remove"), 0);
  EXPECT_TRUE(eventually([&] { return service(moved, "remove") == 1; }));  // gone
  EXPECT_FALSE(event_source(name));
  fs::remove_all(d);
}

int main(int argc, char** argv) {
  if (argc >= 2) {
    std::string mode = argv[1];
    if (mode == "--child-echo" && argc >= 4) {
      // The narrow argv is in the ANSI code page; the wide command line keeps every character.
      int wargc = 0;
      LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
      std::cout << platform::narrow(wargv[3]) << std::endl;
      std::cerr << "auf stderr" << std::endl;
      return std::atoi(argv[2]);
    }
    if (mode == "--child-args") {
      const auto args = platform::utf8_args(argc, argv);
      std::cout << args.at(2) << "|" << platform::get_env("KX_CHILD_ENV") << "|"
                << platform::u8text(fs::current_path().filename()) << std::endl;
      return 7;
    }
    if (mode == "--child-sleep" && argc >= 3) {
      Sleep(static_cast<DWORD>(std::atoi(argv[2])));
      return 0;
    }
    if (mode == "--child-lock" && argc >= 5) {
      fs::path lock = argv[2], go = argv[3], out = argv[4];
      while (!fs::exists(go)) Sleep(1);
      fs::path tmp = lock;
      tmp += "." + std::to_string(GetCurrentProcessId()) + ".tmp";
      put(tmp, std::to_string(GetCurrentProcessId()));
      bool won = platform::move_no_replace(tmp, lock);
      if (!won) fs::remove(tmp);
      put(out, won ? "won" : "lost");
      return 0;
    }
    if (mode == "--service" && argc >= 3) return platform::run_service_command(argv[2], stand_in_setup());
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
