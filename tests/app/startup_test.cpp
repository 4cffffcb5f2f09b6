#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "app/startup.h"
#include "platform/u8path.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "update/update_check.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/service_host.h"
#include "platform/win_text.h"
#endif

using namespace kx;
using kx::testkit::TempDir;

TEST(Dispatch, ArgumentsChooseTheMode) {
  using K = app::ModeKind;
  struct Case {
    std::vector<std::string> args;
    K kind;
  } cases[] = {
      {{}, K::Desktop},
      {{"--apply-update", "12", "neu.exe", "alt.exe"}, K::Desktop},  // too few arguments
      {{"--apply-update", "12", "neu.exe", "alt.exe", "0"}, K::ApplyUpdate},
      {{"--post-update", "alt.bak"}, K::PostUpdate},
      {{"--post-update"}, K::Desktop},
      {{"--service"}, K::Desktop},
      {{"--service", "run", "extra"}, K::Service},
      {{"--irgendwas"}, K::Desktop},
  };
  for (const auto& c : cases) EXPECT_EQ(app::choose_mode(c.args).kind, c.kind) << ::testing::PrintToString(c.args);

  for (const char* restart : {"1", "0", "true", "yes"}) {
    auto m = app::choose_mode({"--apply-update", "4711", "a", "b", restart});
    EXPECT_EQ(m.restart, std::string(restart) == "1");
    EXPECT_EQ(m.pid, 4711);
  }
  // The signed manifest, its signature and the id of a relaying elevated program follow
  // the four; a digest alone, as older versions passed it, hands over no manifest.
  auto m = app::choose_mode({"--apply-update", "12", "a", "b", "1", "u.json", "u.json.minisig", "77"});
  EXPECT_EQ(m.manifest, "u.json");
  EXPECT_EQ(m.signature, "u.json.minisig");
  EXPECT_EQ(m.relay_pid, 77);
  m = app::choose_mode({"--apply-update", "12", "a", "b", "1", std::string(64, 'c')});
  EXPECT_EQ(m.manifest, "");
  EXPECT_EQ(m.signature, "");
  EXPECT_THROW(app::choose_mode({"--apply-update", "12", "a", "b", "1", "u", "s", "7x"}), std::exception);
  EXPECT_THROW(app::choose_mode({"--apply-update", "zwölf", "a", "b", "1"}), std::exception);
  EXPECT_THROW(app::choose_mode({"--apply-update", "12x", "a", "b", "1"}), std::exception);
}

// The real program, copied into a fresh folder, so its data folder lands beside it.
class ProgramRun : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test gets its own copy and starts
  // without a data folder or log from another.
  void SetUp() override {
    exe_ = dir_.path() / "kestrelynx-pro";
    std::filesystem::copy_file(KX_PRO_PATH, exe_);
  }
  // A missing log file yields an empty string, which then shows up as a count of 0 in the test and
  // not as a read error.
  std::string log_text() {
    std::ifstream in(dir_ / "data/logs/pdf_wendmark.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  TempDir dir_;
  std::filesystem::path exe_;
};

TEST_F(ProgramRun, EveryProcessAppendsStartupLinesToTheSharedLog) {
#ifdef _WIN32
  // Two unknown actions: on Windows a real one would change the machine's services.
  auto first = testkit::run_process(platform::u8text(exe_), {"--service", "gibtsnicht"});
  auto second = testkit::run_process(platform::u8text(exe_), {"--service", "auch-nicht"});
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_EQ(second.exit_code, 1);
#else
  // Off Windows every service action but "run" answers 2, unknown ones included.
  auto first = testkit::run_process(exe_.string(), {"--service", "gibtsnicht"});
  auto second = testkit::run_process(exe_.string(), {"--service", "install"});
  EXPECT_EQ(first.exit_code, 2);
  EXPECT_EQ(second.exit_code, 2);
#endif
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data/logs"));

  std::string log = log_text();
  // Matches a complete line: a timestamp with milliseconds after a comma, the level, and a
  // non-empty value for both paths. Other lines in the log are allowed and simply not counted.
  std::regex line(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \| INFO \| Tesseract-Erkennung: exe=.+ tessdata=.+$)");
  int count = 0;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);)
    if (std::regex_match(l, line)) ++count;
  // One line per process. A count of 1 could mean that the second process had overwritten the log
  // of the first instead of appending to it.
  EXPECT_EQ(count, 2) << log;
}

TEST_F(ProgramRun, TheOldDigestOnlyInstallerCallInstallsNothing) {
  namespace fs = std::filesystem;
  // As an older desktop or a forger in the user's session would start it: a package, a
  // destination and a digest, no signed manifest.
  const fs::path target = dir_ / "ziel.exe";
  testkit::write_file(target, "das installierte Programm");
  std::string package = "fremdes Programm " + std::string(1 << 20, 'x');
  testkit::write_file(dir_ / "paket.exe", package);
  auto r = testkit::run_process(platform::u8text(exe_), {"--apply-update", "999999", platform::u8text(dir_ / "paket.exe"),
                                                        platform::u8text(target), "1",
                                                        update::sha256_file(dir_ / "paket.exe")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(testkit::read_file(target), "das installierte Programm");
  EXPECT_FALSE(fs::exists(dir_ / "ziel.exe.backup"));
  EXPECT_NE(testkit::read_file(dir_ / "update.log").find("Update ohne signierte Update-Information abgelehnt"),
            std::string::npos);
  // The installer wrote nothing into the data folder, which the user may change.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "logs" / "update.log"));
}

// All four values are present, so the install mode is chosen and it is the conversion of "abc" to
// a process id that fails.
TEST_F(ProgramRun, InstallerWithTextPidFailsBeforeRunning) {
  auto r = testkit::run_process(exe_.string(), {"--apply-update", "abc", "neu", "alt", "1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Start fehlgeschlagen"), std::string::npos);
  // Too few arguments: desktop mode, which here cannot open a display.
  auto desktop = testkit::run_process(exe_.string(), {"--apply-update", "1", "2"}, {}, {"QT_QPA_PLATFORM=minimal-nonexistent"});
  // The platform plugin named in the environment does not exist, so Qt gives up at once instead of
  // opening a window that would keep the test waiting. The missing text shows that the install
  // mode was not entered.
  EXPECT_EQ(desktop.err.find("Installationsmodus"), std::string::npos);
  EXPECT_NE(desktop.exit_code, 0);
}

TEST_F(ProgramRun, DataFolderThatCannotBeCreatedFailsStartup) {
  // A plain file under the folder's name blocks its creation whatever rights the test runs with,
  // which a permission change would not do for an administrator.
  testkit::write_file(dir_ / "data", "eine Datei, kein Ordner");
  auto r = testkit::run_process(exe_.string(), {"--service", "stop"});
  EXPECT_EQ(r.exit_code, 1);  // not 2: start-up failed before any mode was chosen
  EXPECT_NE(r.err.find("Start fehlgeschlagen"), std::string::npos);
}

#ifdef _WIN32
// Event Viewer shows an entry's text from the message table of the service's program;
// without one it puts "description cannot be found" before every entry.
TEST(EventLogEntries, TheProgramCarriesTheMessageOfEachEntryItWrites) {
  // Loaded as data only: the resources can be read, but none of the program's code runs.
  HMODULE program = LoadLibraryExW(platform::wide(KX_PRO_PATH).c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(program, nullptr);
  // The umlaut also shows that text beyond ASCII passes through the message unchanged.
  const std::wstring text = platform::wide("Indexlauf übersprungen: Eine andere Indexierung läuft bereits.");
  for (auto entry : {platform::EventEntry::ServiceStarted, platform::EventEntry::RunSkipped,
                     platform::EventEntry::ServiceEnded}) {
    // Adds the entry's number to a failure, as the three passes share the same assertions.
    SCOPED_TRACE(static_cast<unsigned long>(entry));
    const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(text.c_str())};
    wchar_t shown[512] = {};
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, program,
                                   static_cast<DWORD>(entry), 0, shown, 512, reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
    ASSERT_GT(n, 0u) << GetLastError();
    // Equality means that the stored message consists of the inserted text and a line end, with no
    // words of its own. The returned length leaves out the terminating null, so it fits the string
    // constructor.
    EXPECT_EQ(std::wstring(shown, n), text + L"\r\n");
  }
  FreeLibrary(program);
}
#endif

TEST_F(ProgramRun, TheWindowTakesItsDataFolderAsTheCommandLineDoes) {
  const auto other = dir_ / "anderer Datenordner";
  // No display to open here: the start-up before the window has run by then.
  auto r = testkit::run_process(platform::u8text(exe_), {"--data", platform::u8text(other)}, {},
                                {"QT_QPA_PLATFORM=minimal-nonexistent"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(std::filesystem::is_directory(other / "logs")) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data"));
}
