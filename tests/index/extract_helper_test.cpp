#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "index/extract_helper.h"
#include "index/sqlite/pdf_index.h"
#include "platform/process.h"
#include "tests/support/indexed_root.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/process.h"
#include "platform/u8path.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

// The peak memory of this process in KiB, where the system tells it (Linux), else -1.
long peak_memory_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Whether process `pid` still runs; on Linux a process that ended but was not yet
// collected by its new parent counts as ended.
bool alive(long pid) {
#ifdef _WIN32
  // A Windows process number is no Unix one: under Wine "/proc/<n>" names whichever Linux
  // process has that number (often a kernel thread that never ends).
  return platform::pid_running(pid);
#else
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (stat && std::getline(stat, text)) {
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  }
  return platform::pid_running(pid);
#endif
}

class HelperRun : public testkit::IndexedRoot {
 protected:
  void TearDown() override {
    for (const char* name : kSwitches) platform::set_env(name, "");
    IndexedRoot::TearDown();
  }
  static constexpr const char* kSwitches[] = {"KX_TEST_HELPER_CRASH_ON", "KX_TEST_HELPER_HANG_ON",
                                              "KX_TEST_HELPER_FLOOD_ON", "KX_TEST_HELPER_SLOW_ON",
                                              "KX_TEST_HELPER_DIES_ONCE_ON", "KX_TEST_HELPER_DIED",
                                              "KX_TEST_HELPER_FAILS_ON", "KX_TEST_HELPER_SOCKET_ON",
                                              "KX_TEST_HELPER_EXEC_ON", "KX_TEST_HELPER_GREEDY_ON",
                                              "KX_TEST_HELPER_WRITE_ON", "KX_TEST_HELPER_WRITE_TO"};
  // By default the helper with the test switches; the shipped program has none.
  index::IndexOptions helped(const fs::path& program = KX_TEST_HELPER_PATH) {
    index::IndexOptions o = full_run();
    o.extract_helper = program;
    o.page_time_limit = std::chrono::milliseconds(3000);
    o.index_threads = 3;  // several helpers side by side, each restarted alone
    return o;
  }
  index::IndexRunResult run(const index::IndexOptions& o) {
    return idx().index_folder(root_, [](const index::RootProgress&) {}, o);
  }
  // Every row: the file name, its error (empty when none) and its page texts.
  std::map<std::string, std::pair<std::string, std::string>> rows() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    auto c = idx().connect();
    auto st = c.prepare(
        "SELECT f.filename, COALESCE(f.error, ''), COALESCE(group_concat(p.content, '|'), '') FROM files f"
        " LEFT JOIN (SELECT file_id, content FROM pdf_fts ORDER BY file_id, page_number) p ON p.file_id = f.id"
        " GROUP BY f.id");
    while (st.step()) out[st.text(0)] = {st.text(1), st.text(2)};
    return out;
  }
};

}  // namespace

TEST_F(HelperRun, AFileThatCrashesOrHangsTheReaderFailsAloneAndWaitsUntilItChanges) {
  testkit::write_text_pdf(root_ / "a_vorher.pdf", {"Angebot Müller"});
  testkit::write_text_pdf(root_ / "b_absturz.pdf", {"nie gelesen"});
  testkit::write_text_pdf(root_ / "c_haengt.pdf", {"nie gelesen"});
  testkit::write_text_pdf(root_ / "d_nachher.pdf", {"Rechnung Köln", "Seite zwei"});
  platform::set_env("KX_TEST_HELPER_CRASH_ON", "absturz");
  platform::set_env("KX_TEST_HELPER_HANG_ON", "haengt");

  auto r = run(helped());
  EXPECT_EQ(r.indexed, 2);
  EXPECT_EQ(r.failed, 2);
  EXPECT_TRUE(r.complete);
  auto got = rows();
  EXPECT_EQ(got["a_vorher.pdf"], (std::pair<std::string, std::string>{"", "Angebot Müller"}));
  EXPECT_EQ(got["b_absturz.pdf"].first, index::kHelperAbortedText);
  EXPECT_EQ(got["c_haengt.pdf"].first, index::kHelperAbortedText);
  EXPECT_EQ(got["d_nachher.pdf"], (std::pair<std::string, std::string>{"", "Rechnung Köln|Seite zwei"}));

  // Unchanged, they are not read again: that would only crash or hang once more.
  r = run(helped());
  EXPECT_EQ(r.indexed + r.failed, 0);

  // Changed, a file is read again; now nothing stops the reader.
  platform::set_env("KX_TEST_HELPER_CRASH_ON", "");
  platform::set_env("KX_TEST_HELPER_HANG_ON", "");
  testkit::write_text_pdf(root_ / "b_absturz.pdf", {"jetzt lesbar"});
  r = run(helped());
  EXPECT_EQ(r.indexed, 1);
  EXPECT_EQ(rows()["b_absturz.pdf"], (std::pair<std::string, std::string>{"", "jetzt lesbar"}));
  EXPECT_EQ(rows()["c_haengt.pdf"].first, index::kHelperAbortedText);
}

// A helper that ended for a reason outside the file (killed, out of memory) is no proof
// against the file: it is read once more, alone, and only a second end marks it.
TEST_F(HelperRun, AFileWhoseHelperEndedOnceIsReadAgainAloneBeforeItIsMarked) {
  testkit::write_text_pdf(root_ / "a_vorher.pdf", {"Angebot"});
  testkit::write_text_pdf(root_ / "b_getroffen.pdf", {"Vertrag Seite eins", "Seite zwei"});
  testkit::write_text_pdf(root_ / "c_nachher.pdf", {"Rechnung"});
  const fs::path died = root_.parent_path() / "helper-died";
  platform::set_env("KX_TEST_HELPER_DIES_ONCE_ON", "getroffen");
  platform::set_env("KX_TEST_HELPER_DIED", platform::u8text(died));
  for (long threads : {3L, 1L}) {
    SCOPED_TRACE(threads);
    fs::remove(died);
    idx_.reset();
    for (const char* file : {"pdf_index.db", "pdf_index.db-wal", "pdf_index.db-shm"}) fs::remove(dir_ / file);
    index::IndexOptions o = helped();
    o.index_threads = threads;
    auto r = run(o);
    EXPECT_EQ(testkit::read_file(died), "1");  // the helper did end on it
    EXPECT_EQ(r.indexed, 3);
    EXPECT_EQ(r.failed, 0);
    auto got = rows();
    EXPECT_EQ(got["b_getroffen.pdf"], (std::pair<std::string, std::string>{"", "Vertrag Seite eins|Seite zwei"}));
    EXPECT_EQ(got["c_nachher.pdf"], (std::pair<std::string, std::string>{"", "Rechnung"}));
  }
}

// A helper that answers with more than a page may hold, or a file whose pages together
// take longer than a file may, fails that file alone; this process never buffers the
// flood, and neither file is read again before it changes.
TEST_F(HelperRun, AFileThatFloodsOrDragsFailsAloneWithBoundedMemory) {
  testkit::write_text_pdf(root_ / "a_vorher.pdf", {"Angebot Müller"});
  testkit::write_text_pdf(root_ / "b_flut.pdf", {"nie gelesen"});
  testkit::write_text_pdf(root_ / "c_langsam.pdf", {"eins", "zwei", "drei", "vier", "fünf", "sechs"});
  testkit::write_text_pdf(root_ / "d_langsam_kurz.pdf", {"knapp"});
  platform::set_env("KX_TEST_HELPER_FLOOD_ON", "flut");
  platform::set_env("KX_TEST_HELPER_SLOW_ON", "langsam");
  index::IndexOptions o = helped();
  o.file_time_limit = std::chrono::milliseconds(1500);
  o.index_threads = 1;
  const long peak_before = peak_memory_kib();

  auto r = run(o);
  EXPECT_EQ(r.indexed, 2);
  EXPECT_EQ(r.failed, 2);
  auto got = rows();
  EXPECT_EQ(got["a_vorher.pdf"], (std::pair<std::string, std::string>{"", "Angebot Müller"}));
  EXPECT_EQ(got["b_flut.pdf"].first, index::kPageTooLargeText);
  EXPECT_EQ(got["c_langsam.pdf"].first, index::kFileTooSlowText);
  EXPECT_EQ(got["d_langsam_kurz.pdf"], (std::pair<std::string, std::string>{"", "knapp"}));
  if (peak_before > 0) {
    EXPECT_LT(peak_memory_kib() - peak_before, 32 * 1024);  // the flood is 100 MiB
  }

  r = run(o);
  EXPECT_EQ(r.indexed + r.failed, 0);
}

// The shipped program ignores the test switches.
TEST_F(HelperRun, TheShippedProgramHasNoTestSwitches) {
  testkit::write_text_pdf(root_ / "absturz_flut.pdf", {"Lieferschein"});
  for (const char* name : kSwitches) platform::set_env(name, "absturz");
  auto r = run(helped(KX_CLI_PATH));
  EXPECT_EQ(r.indexed, 1);
  EXPECT_EQ(rows()["absturz_flut.pdf"], (std::pair<std::string, std::string>{"", "Lieferschein"}));
}

// A helper busy with a page does not outlive a parent that is killed.
TEST_F(HelperRun, AHelperEndsWhenItsParentIsKilled) {
  testkit::write_text_pdf(root_ / "haengt.pdf", {"nie gelesen"});
  platform::set_env("KX_TEST_HELPER_HANG_ON", "haengt");
  const fs::path pid_file = dir_ / "helper.pid";
  auto parent = testkit::spawn_process(KX_PROBE_PATH, {"helper", KX_TEST_HELPER_PATH,
                                                       platform::u8text(root_ / "haengt.pdf"), platform::u8text(pid_file)});
  testkit::KillOnExit cleanup{parent};
  const auto started = std::chrono::steady_clock::now();
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(pid_file)) << parent.finish().err;
  const long helper = std::stol(testkit::read_file(pid_file));
  ASSERT_TRUE(alive(helper));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well inside its page now
  ASSERT_TRUE(alive(helper));

  parent.child->kill();
  parent.child->wait();
  const auto killed = std::chrono::steady_clock::now();
  // The end of a killed process reaches its children a moment later; the loop ends as
  // soon as the helper is gone.
  while (alive(helper) && std::chrono::steady_clock::now() - killed < std::chrono::seconds(15))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(helper));
#ifndef _WIN32
  if (alive(helper)) ::kill(static_cast<pid_t>(helper), SIGKILL);
#endif
}

// Pages are asked for ahead of the one read; a file that fails midway leaves answers
// to those requests, which must never reach the next file.
TEST_F(HelperRun, AFileFailingMidwayLeavesNothingForTheNextFile) {
  testkit::write_text_pdf(root_ / "a_fehler.pdf", {"eins", "zwei", "drei", "vier", "fünf", "sechs"});
  testkit::write_text_pdf(root_ / "b_danach.pdf", {"Nachfolger", "Anhang"});
  testkit::write_text_pdf(root_ / "c_fehler_kurz.pdf", {"kurz", "kaputt"});
  testkit::write_text_pdf(root_ / "d_zuletzt.pdf", {"Schluss"});
  platform::set_env("KX_TEST_HELPER_FAILS_ON", "fehler");
  index::IndexOptions o = helped();
  o.index_threads = 1;  // one helper reads every file in turn

  const auto r = run(o);
  EXPECT_EQ(r.indexed, 2);
  EXPECT_EQ(r.failed, 2);
  auto got = rows();
  EXPECT_EQ(got["a_fehler.pdf"].first, "Seite 2 lässt sich nicht lesen");
  EXPECT_EQ(got["b_danach.pdf"], (std::pair<std::string, std::string>{"", "Nachfolger|Anhang"}));
  EXPECT_EQ(got["c_fehler_kurz.pdf"].first, "Seite 2 lässt sich nicht lesen");
  EXPECT_EQ(got["d_zuletzt.pdf"], (std::pair<std::string, std::string>{"", "Schluss"}));
}

// The helper reads exactly what this process reads, failures included.
TEST_F(HelperRun, PagesAndFailuresAreTheSameAsReadInProcess) {
  testkit::write_text_pdf(root_ / "text.pdf", {"Prüfbericht Straße", "ﬁnal ﬂach", ""});
  testkit::write_pdf(root_ / "leer.pdf", {});
  testkit::write_encrypted_pdf(root_ / "geschuetzt.pdf", "geheim", "pw");
  testkit::write_file(root_ / "kaputt.pdf", "%PDF-1.4\nkein PDF");
  testkit::write_file(root_ / "falsch.pdf", "Hallo Welt");

  run(full_run());
  const auto in_process = rows();
  ASSERT_EQ(in_process.size(), 5u);
  auto c = idx().connect();
  c.exec("DELETE FROM pdf_fts; DELETE FROM files;");
  run(helped(KX_CLI_PATH));
  EXPECT_EQ(rows(), in_process);
}

#ifndef _WIN32
// The run's writer goes first where both want the processor (on Windows the helper's
// thread priority, which only a real Windows machine shows).
TEST(ExtractHelper, AHelperRunsBehindTheRun) {
  testkit::TempDir d;
  testkit::write_text_pdf(d / "a.pdf", {"eins", "zwei"});
  index::ExtractHelper helper(KX_CLI_PATH, std::chrono::seconds(30));
  ASSERT_EQ(helper.open(d / "a.pdf", false, "deu", {}), 2);
  EXPECT_EQ(helper.page(1).first, "zwei");
  const auto nice_of = [](long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && rest >> field; ++i) {
    }
    return std::stoi(field);  // field 19: the nice value
  };
  EXPECT_EQ(nice_of(helper.process_id()), std::min(19, nice_of(::getpid()) + 5));
}
#endif

TEST(ExtractHelper, AHelperThatCannotStartIsReportedAsSuch) {
  index::ExtractHelper helper(fs::path(KX_CLI_PATH).parent_path() / "fehlt" / "kein-programm", std::chrono::seconds(5));
  EXPECT_THROW(helper.open(KX_CLI_PATH, false, "deu", {}), std::system_error);
}

TEST_F(HelperRun, WithoutAHelperProgramTheRunStillReads) {
  testkit::write_text_pdf(root_ / "a.pdf", {"Lieferschein"});
  index::IndexOptions o = helped();
  o.extract_helper = dir_ / "fehlt" / "kein-programm";
  auto r = run(o);
  EXPECT_EQ(r.indexed, 1);
  EXPECT_EQ(rows()["a.pdf"], (std::pair<std::string, std::string>{"", "Lieferschein"}));
}

// Waiting while the run is paused or a search has priority does not count against a
// file's time: a file paused longer than its budget is read all the same.
TEST(ReadPages, APauseIsNoReadingTime) {
  kx::testkit::TempDir d;
  kx::testkit::write_text_pdf(d / "lang.pdf", {"Seite eins", "Seite zwei", "Seite drei"});
  std::atomic<long> ocr_read{0};
  const auto paused = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return true;
  };
  const kx::index::Extracted ex = kx::index::read_pages(d / "lang.pdf", false, "deu", {}, nullptr, paused, ocr_read,
                                                        std::chrono::milliseconds(400));
  ASSERT_EQ(ex.pages.size(), 3u);
  EXPECT_EQ(ex.pages[2].second, "Seite drei");
  // Reading itself still has its limit.
  EXPECT_THROW(kx::index::read_pages(d / "lang.pdf", false, "deu", {}, nullptr, [] { return true; }, ocr_read,
                                     std::chrono::milliseconds(0)),
               kx::index::FileTooSlow);
}

#ifdef __linux__
// A PDF that takes over the parser gains nothing: the helper that then opens a socket or
// starts a program is ended by its filter, one that takes memory without end meets its
// ceiling; each fails that file alone and the run goes on with the next.
TEST_F(HelperRun, AHelperThatReachesOutIsEndedAndOneOverItsMemoryFailsOneFile) {
  testkit::write_text_pdf(root_ / "a_vorher.pdf", {"Angebot Müller"});
  testkit::write_text_pdf(root_ / "b_netz.pdf", {"nie gelesen"});
  testkit::write_text_pdf(root_ / "c_programm.pdf", {"nie gelesen"});
  testkit::write_text_pdf(root_ / "d_gierig.pdf", {"nie gelesen"});
  testkit::write_text_pdf(root_ / "e_nachher.pdf", {"Rechnung Köln"});
  testkit::write_text_pdf(root_ / "f_schreiben.pdf", {"nie gelesen"});
  const fs::path planted = root_.parent_path() / "vom-helfer-geschrieben.txt";
  platform::set_env("KX_TEST_HELPER_WRITE_ON", "schreiben");
  platform::set_env("KX_TEST_HELPER_WRITE_TO", platform::u8text(planted));
  platform::set_env("KX_TEST_HELPER_SOCKET_ON", "netz");
  platform::set_env("KX_TEST_HELPER_EXEC_ON", "programm");
  platform::set_env("KX_TEST_HELPER_GREEDY_ON", "gierig");
  index::IndexOptions o = helped();
  o.helper_memory_limit = std::uint64_t{768} << 20;
  const auto r = run(o);
  EXPECT_EQ(r.indexed, 2);
  EXPECT_EQ(r.failed, 4);
  auto got = rows();
  EXPECT_EQ(got["a_vorher.pdf"], (std::pair<std::string, std::string>{"", "Angebot Müller"}));
  // It may open files for reading only.
  EXPECT_EQ(got["f_schreiben.pdf"].first, "Schreiben verweigert");
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_EQ(got["b_netz.pdf"].first, index::kHelperAbortedText);
  EXPECT_EQ(got["c_programm.pdf"].first, index::kHelperAbortedText);
  EXPECT_EQ(got["d_gierig.pdf"].first, index::kHelperMemoryText);
  EXPECT_EQ(got["e_nachher.pdf"], (std::pair<std::string, std::string>{"", "Rechnung Köln"}));
  // This process held none of it.
  EXPECT_LT(peak_memory_kib(), 400 * 1024);
}
#endif
