/*
 * Runs the command-line program as a separate process and checks its exit code, its two output
 * streams and the files it leaves in the data folder. Apart from the help test, the tests build
 * small documents in a temporary folder and pass the same --data path to several calls in a row.
 * What one call stores there is what the next one reads, so the order of calls within a test
 * matters. Where the program's own words are not enough, a test opens the index database, the
 * status file or the priority file directly and compares. The German texts are matched literally,
 * so a changed message needs its test changed as well.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "coord/runtime_status.h"
#include "coord/search_priority.h"
#include "index/sqlite/pdf_index.h"

#include "tests/support/pdf_builder.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

using namespace kx;
using kx::testkit::TempDir;
namespace fs = std::filesystem;

namespace {
// Waits for the program to end and returns its exit code, standard output and standard error. Each
// call is a fresh process, so state passes between calls through the data folder, not through
// memory.
testkit::ProcessResult cli(const std::vector<std::string>& args) { return testkit::run_process(KX_CLI_PATH, args); }
}  // namespace

TEST(Cli, IndexThenSearchAsAUserWould) {
  TempDir d;
  auto docs = d / "Dokumente";
  testkit::write_text_pdf(docs / "Rechnungen/Rechnung 2024.pdf", {"Rechnung an Müller GmbH", "Summe 1.234 Euro"});
  // The flag set to true marks the page that has to be read by OCR; it accounts for "OCR-Seiten 1"
  // in the summary below.
  testkit::write_pdf(docs / "Scans/scan.pdf", {testkit::PageSpec{{"Kündigung zum Monatsende"}, true}});
  testkit::write_file(docs / "kaputt.pdf", "kaputt");
  const std::string data = (d / "data").string();

  auto first = cli({"--data", data, "index", docs.string(), "--delay-ms", "0"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // The counts add up: 3 checked are 2 indexed and 1 failed. A broken file is reported in the
  // summary but does not turn the exit code into a failure.
  EXPECT_NE(first.out.find("geprüft 3 · indexiert 2 · unverändert 0 · Fehler 1 · OCR-Seiten 1"), std::string::npos)
      << first.out;
  EXPECT_TRUE(std::filesystem::exists(d / "data/pdf_index.db"));
  EXPECT_TRUE(std::filesystem::exists(d / "data/logs/pdf_wendmark.log"));

  auto second = cli({"--data", data, "index", docs.string()});
  EXPECT_NE(second.out.find("indexiert 0 · unverändert 2"), std::string::npos) << second.out;

  // Typed without the umlaut, the word still has to find "Müller", and the hit shows the spelling
  // of the document.
  auto found = cli({"--data", data, "search", "muller", "--json"});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  auto j = nlohmann::json::parse(found.out);
  ASSERT_EQ(j["hits"].size(), 1u);
  EXPECT_EQ(j["has_more"], false);
  EXPECT_EQ(j["hits"][0]["filename"], "Rechnung 2024.pdf");
  EXPECT_EQ(j["hits"][0]["page_number"], 1);
  EXPECT_EQ(j["hits"][0]["hit"], "Rechnung an [Müller] GmbH");  // marked where the search matched it
  EXPECT_EQ(j["hits"][0]["availability"], "online");
  EXPECT_GT(j["hits"][0]["modified_ns"].get<int64_t>(), 0);

  auto scanned = cli({"--data", data, "search", "kündigung", "--folder", (docs / "Scans").string()});
  EXPECT_EQ(scanned.exit_code, 0);
  EXPECT_NE(scanned.out.find("scan.pdf · Seite 1"), std::string::npos) << scanned.out;

  auto none = cli({"--data", data, "search", "gibtsnicht", "--page", "2"});
  EXPECT_NE(none.out.find("Keine Treffer"), std::string::npos);

  auto stats = cli({"--data", data, "stats"});
  // The broken file counts as a file but adds no pages: 2 pages of the invoice and 1 of the scan
  // make 3.
  EXPECT_NE(stats.out.find("Dateien: 3\nSeiten: 3\nFehler: 1"), std::string::npos) << stats.out;

  // The query language, as one argument or several, "-wort" with or without "--".
  auto files = [&](const std::vector<std::string>& extra) {
    // The fixed options come before `extra`, so a "--" inside `extra` cannot turn --json into a
    // search word.
    std::vector<std::string> args{"--data", data, "search", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = cli(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    std::vector<std::string> out;
    // The parsed document needs a name of its own: looping over a part of a temporary would leave
    // the loop reading freed memory.
    const nlohmann::json j = nlohmann::json::parse(r.out);
    for (const auto& h : j["hits"]) out.push_back(h["filename"]);
    return out;
  };
  using F = std::vector<std::string>;
  // Exclusion works page by page. Page 2 contains "Summe" and drops out, but page 1 has "Rechnung"
  // without it, so the file is still found.
  EXPECT_EQ(files({"rechnung -summe"}), (F{"Rechnung 2024.pdf"}));
  EXPECT_EQ(files({"--order", "date", "rechnung", "--", "-summe"}), (F{"Rechnung 2024.pdf"}));
  // Page 1 contains "Müller" and is excluded, and the text of page 2 has neither word. The hit
  // therefore rests on "Rechnung" in the file's name or path, which is searched along with the
  // page text.
  EXPECT_EQ(files({"rechnung", "-müller"}), (F{"Rechnung 2024.pdf"}));
  // The vectors are compared element by element, so this checks the order of the hits as well as
  // which files match.
  EXPECT_EQ(files({"\"an müller\" ODER kündigung", "--order", "index"}), (F{"Rechnung 2024.pdf", "scan.pdf"}));
  // Between "Summe" and "Euro" stand "1" and "234", so a distance of 2 is just enough and the 1 in
  // the next check is too small.
  EXPECT_EQ(files({"summe NAHE/2 euro"}), (F{"Rechnung 2024.pdf"}));
  EXPECT_EQ(files({"summe NAHE/1 euro"}), (F{}));  // "1.234" is two words
  // A query made of exclusions alone is accepted with exit code 0; the explanation goes to
  // standard error, which leaves standard output to the results.
  auto only_not = cli({"--data", data, "search", "-summe"});
  EXPECT_EQ(only_not.exit_code, 0);
  EXPECT_NE(only_not.err.find("schließt nur Wörter aus"), std::string::npos) << only_not.err;
}

TEST(Cli, AnUnreadableSettingsFileIsNamedWithItsCopy) {
  TempDir d;
  // The comma between the two entries is missing, so JSON parsing fails. The command must still do
  // its work and mention the problem as a hint.
  testkit::write_file(d / "data/settings.json", "{\"ocr_enabled\": false \"theme\": \"dark\"}");
  auto r = cli({"--data", (d / "data").string(), "stats"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Hinweis: Die Einstellungsdatei „settings.json“ ist nicht lesbar"), std::string::npos) << r.err;
  // Just the beginning of the copy's name is compared, because what follows the hyphen is not
  // fixed here.
  EXPECT_NE(r.err.find("„settings.json.defekt-"), std::string::npos) << r.err;
}

TEST(Cli, TheHelpIsGerman) {
  // Spelling out the type of the first list sets the element type of the whole sequence; a bare
  // braced list has no type from which it could be deduced.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"index", "--help"}, {"search", "-h"}}) {
    auto r = cli(args);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    // The first newline plus one is the start of the second line, so the usage text must begin
    // exactly there, after one line of introduction. If it is missing, find returns npos and the
    // comparison fails.
    EXPECT_EQ(r.out.find("Aufruf: kestrelynx-cli"), r.out.find('\n') + 1) << r.out;
    for (const char* english : {"Usage", "Options", "Subcommands", "Print this help", "REQUIRED", "Positionals"})
      EXPECT_EQ(r.out.find(english), std::string::npos) << english << "\n" << r.out;
  }
}

TEST(Cli, UsageErrorsAndFailures) {
  TempDir d;
  const std::string data = (d / "data").string();
  // A command line and the exit code it must give: 2 when the arguments themselves are refused (no
  // command, a date such as 31.02.2024, page 0, a misspelt option), 1 when they are accepted but
  // the work fails (a folder that does not exist), 0 for success. The one successful search runs
  // before anything has been indexed, so an empty index is not an error.
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{}, 2},
      {{"--data", data, "search"}, 2},
      {{"--data", data, "search", "x", "--from", "31.02.2024"}, 2},
      {{"--data", data, "search", "x", "--page", "0"}, 2},
      {{"--data", data, "search", "x", "--page", "30000000"}, 2},  // its offset would overflow
      {{"--data", data, "gibtsnicht"}, 2},
      {{"--data", data, "index", (d / "fehlt").string()}, 1},
      {{"--data", data, "search", "x", "--from", "1.1.2024", "--to", "31.12.2024"}, 0},
      {{"--data", data, "search", "x", "--order", "beste"}, 2},
      {{"--data", data, "search", "x", "--fodler", "y"}, 2},
      {{"--data", data, "search", "x", "--page", "abc"}, 2},
  };
  for (const auto& c : cases) {
    auto r = cli(c.args);
    EXPECT_EQ(r.exit_code, c.code) << ::testing::PrintToString(c.args) << r.err;
    if (c.code != 0) {
      EXPECT_FALSE(r.err.empty());
      // Said in German, not in the parser's English.
      for (const char* english : {"is required", "not expected", "Could not convert", "Run with --help"})
        EXPECT_EQ(r.err.find(english), std::string::npos) << r.err;
    }
  }
  // A data folder that is a file: a clear failure, not a crash.
  testkit::write_file(d / "datei", "x");
  auto r = cli({"--data", (d / "datei").string(), "stats"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Fehler"), std::string::npos);

  // An index that cannot be opened fails the run before its first folder: said as such,
  // and the run leaves no lock and no "running" record behind.
  const std::filesystem::path broken = d / "broken";
  // A directory in the place of the database file cannot be opened as a database, whatever rights
  // the user running the test has.
  std::filesystem::create_directories(broken / "pdf_index.db");
  std::filesystem::create_directories(d / "docs");
  r = cli({"--data", broken.string(), "index", (d / "docs").string()});
  EXPECT_EQ(r.exit_code, 1);
  // With a start position of 0, rfind can match at the very beginning and nowhere else, so this
  // tests that the message starts with the prefix.
  EXPECT_EQ(r.err.rfind("Fehler: ", 0), 0u) << r.err;
  EXPECT_FALSE(std::filesystem::exists(broken / "indexing.lock"));
  EXPECT_EQ(coord::read_runtime_status(broken / "service_status.json")["state"], "idle");
}

namespace {
// Polls `pred` until it holds or the time is up.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // The steady clock does not jump when the system time is set, so the limit stays a true
  // duration.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and `pred` is called at least once even with a limit of zero.
  return pred();
}
}  // namespace

// One long run is watched from outside through its stages: working, refusing a second run, paused
// by a search, working again, stopped by a signal. A later run then completes the index. Each
// stage waits for a visible sign of the one before, because the run goes on in parallel with the
// test.
TEST(Cli, IndexRunYieldsToSearchesHoldsTheLockAndStopsCleanly) {
  TempDir d;
  auto docs = d / "docs";
  // All 200 files share the same bytes, yet each must get its own row: files are told apart by
  // path, not by content.
  std::string bytes = testkit::build_pdf({testkit::PageSpec{{"Seite mit Text"}, false}});
  for (int i = 0; i < 200; ++i) testkit::write_file(docs / fmt::format("f{:03}.pdf", i), bytes);
  const std::string data = (d / "data").string();
  auto status_file = d / "data/service_status.json";
  auto priority_file = d / "data/search_priority.json";
  // SQLite creates a missing database file but not a missing folder, so the folder has to exist
  // before the index is opened.
  std::filesystem::create_directories(d / "data");
  index::PdfIndex idx(d / "data/pdf_index.db");
  // Opens a new connection for each count and so sees what the running process has committed up to
  // that moment.
  auto written = [&] {
    auto c = idx.connect();
    auto st = c.prepare("SELECT COUNT(*) FROM files");
    st.step();
    return st.int64(0);
  };
  // Gives an empty string while the record has no "state", so a comparison fails instead of
  // throwing.
  auto state = [&] { return coord::read_runtime_status(status_file).value("state", ""); };

  // Started without waiting for its end, unlike cli(). The many files and the 50 ms delay keep it
  // busy long enough for the steps below; the check for fewer than 200 files at the end depends on
  // that.
  auto run = testkit::spawn_process(KX_CLI_PATH, {"--data", data, "index", docs.string(), "--batch-limit", "0",
                                                  "--scan-limit", "0", "--delay-ms", "50"});
  // A failing ASSERT returns from the test at once; this guard keeps the child from outliving such
  // an early exit.
  testkit::KillOnExit reaper{run};
  // A first written file proves that the run has passed its start, so its lock and its status
  // record can be relied on from here.
  ASSERT_TRUE(eventually([&] { return written() > 0; }));
  EXPECT_EQ(coord::read_runtime_status(status_file)["owner"], "Kommandozeile");

  // A second run at the same time is refused with the holder named.
  auto second = cli({"--data", data, "index", docs.string()});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("Es läuft bereits eine Indexierung: Kommandozeile"), std::string::npos) << second.err;

  // A search in another process pauses the run between files; only the service's record
  // speaks of a pause.
  coord::set_search_priority(priority_file, true, 1);
  // The log is polled because the status record stays at "running" during this pause and would not
  // show it.
  ASSERT_TRUE(eventually([&] {
    return testkit::read_file(d / "data/logs/pdf_wendmark.log").find("Indexierung pausiert · Suche hat Vorrang") !=
           std::string::npos;
  }));
  EXPECT_EQ(state(), "running");
  // Counted after the pause has been logged; taken earlier, the number would miss files written
  // before the run stopped.
  auto before = written();
  // 700 ms leave room for up to 14 delays of 50 ms, so a run that had not paused would get well
  // past the one file allowed below.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_LE(written(), before + 1);  // at most the file that was being written
  auto status = cli({"--data", data, "status"});
  EXPECT_NE(status.out.find("Indexsperre: Kommandozeile"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Suchpriorität: aktiv"), std::string::npos) << status.out;

  coord::set_search_priority(priority_file, false);
  // One more file could still belong to the pause; at least three more show that the run is
  // working again.
  ASSERT_TRUE(eventually([&] { return written() > before + 2; }));

  // Ctrl+C or SIGTERM: the run ends cleanly and gives the lock back.
  ::kill(run.pid, SIGTERM);
  // Waits for the process to end, so the files and records checked next are in their final state.
  auto r = run.finish();
  // An ordinary exit code with a message shows that the program handled the signal itself instead
  // of being killed by it.
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("abgebrochen"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(d / "data/indexing.lock"));
  auto final_status = coord::read_runtime_status(status_file);
  EXPECT_EQ(final_status["state"], "idle");
  EXPECT_FALSE(final_status.value("last_finished_at", "").empty());
  // Fewer than 200 files shows that the run was really interrupted and had not simply finished
  // before the signal.
  EXPECT_LT(written(), 200);
  auto c = idx.connect();
  // Compares the page rows in the search table with the page counts claimed by the file rows. With
  // one page per file, both equal the number of files written.
  auto st = c.prepare("SELECT (SELECT COUNT(*) FROM pdf_fts), (SELECT SUM(page_count) FROM files)");
  st.step();
  EXPECT_EQ(st.int64(0), st.int64(1));  // every written file has all its pages, nothing half-written

  // Also shows that the lock is free again. The total of exactly 200 means the files from the
  // interrupted run were kept and not entered twice.
  auto resumed = cli({"--data", data, "index", docs.string(), "--delay-ms", "0"});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(written(), 200);
}

// A folder larger than the scan limit: each run goes on where the last one stopped.
TEST(Cli, ScanLimitedRunsReachEveryFileOfALargeFolder) {
  TempDir d;
  auto docs = d / "docs";
  const std::string bytes = testkit::build_pdf({testkit::PageSpec{{"Seite mit Text"}, false}});
  // Integer division puts 50 files in each of the folders 0 to 4 and the last 19 in folder 5, so
  // continuing a run has to work across folders.
  for (int i = 0; i < 269; ++i) testkit::write_file(docs / fmt::format("Ordner {}/f{:03}.pdf", i / 50, i), bytes);
  const std::string data = (d / "data").string();
  auto index = [&](const char* limit) {
    auto r = cli({"--data", data, "index", docs.string(), "--scan-limit", limit, "--delay-ms", "0", "--no-ocr"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  };
  // Returns the first line of the statistics, so the comparison is exact: "Dateien: 100" cannot
  // pass as the start of a longer number.
  auto files = [&] {
    auto r = cli({"--data", data, "stats"});
    return r.out.substr(0, r.out.find('\n'));
  };
  // Each run says how many files of the folder are still waiting for their first reading.
  const std::pair<const char*, const char*> runs[] = {
      {"Dateien: 100", "unvollständig: 169 Dateien warten noch, der nächste Lauf setzt dort fort"},
      {"Dateien: 200", "unvollständig: 69 Dateien warten noch, der nächste Lauf setzt dort fort"},
      {"Dateien: 269", "unvollständig (Grenze erreicht, nächster Lauf setzt fort)"}};
  // After the first run 269 - 100 = 169 files wait, after the second 69. The third reads those 69
  // and spends the other 31 of its 100 checks on known files. It therefore still reaches the
  // limit, but has no waiting files to report.
  for (const auto& [expected, said] : runs) {
    const std::string out = index("100");
    EXPECT_NE(out.find("geprüft 100 · "), std::string::npos) << out;
    EXPECT_NE(out.find(said), std::string::npos) << out;
    EXPECT_EQ(files(), expected);
  }

  // Without a limit the run covers the whole folder; run again, it writes nothing.
  EXPECT_EQ(index("0").find("unvollständig"), std::string::npos);
  const auto db = d / "data/pdf_index.db";
  // Taken after a complete run. An equal time after the next one shows that the database file was
  // not rewritten, which the count "indexiert 0" alone would not prove.
  const auto time = std::filesystem::last_write_time(db);
  const std::string again = index("0");
  EXPECT_NE(again.find("geprüft 269 · indexiert 0 · unverändert 269"), std::string::npos) << again;
  EXPECT_EQ(std::filesystem::last_write_time(db), time);
}

TEST(Cli, CoverageNamesEveryFailedFileWithItsReason) {
  TempDir d;
  auto docs = d / "Dokumente";
  testkit::write_text_pdf(docs / "gut.pdf", {"Rechnung"});
  const std::string good = testkit::build_pdf({testkit::PageSpec{{"abgeschnitten"}, false}});
  // A PDF's object table is located from the end of the file, so the first third keeps a valid
  // header but loses the way to its contents.
  testkit::write_file(docs / "beschädigt.pdf", good.substr(0, good.size() / 3));
  testkit::write_encrypted_pdf(docs / "geheim.pdf", "Geheim", "pw");
  // These four bytes open a ZIP archive. The space after \x04 is needed: a hex escape takes in
  // every hex digit that follows, and the "e" of the next word is one.
  testkit::write_file(docs / "Bericht.pdf", "PK\x03\x04 eigentlich ein ZIP-Archiv");
  testkit::write_file(docs / "Scans/kein-pdf.pdf", "%PDF-1.4 und dann nichts mehr");
  // An empty file is put off rather than failed: no error is stored for it, and it is counted
  // apart from the failures.
  testkit::write_file(docs / "Eingang/leer.pdf", "");
  const std::string data = (d / "data").string();

  // Has to run before the first indexing, because afterwards the folder is known and coverage
  // finds it without --root.
  auto none = cli({"--data", data, "coverage"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("Keine Index-Ordner bekannt"), std::string::npos) << none.err;

  ASSERT_EQ(cli({"--data", data, "index", docs.string(), "--no-ocr"}).exit_code, 0);
  index::PdfIndex idx(d / "data/pdf_index.db");
  std::map<std::string, std::string> stored;  // path -> error of every failed file
  {
    // The inner block ends the statement and its connection before the next CLI process opens the
    // same database.
    auto c = idx.connect();
    auto st = c.prepare("SELECT path, error FROM files WHERE error IS NOT NULL");
    while (st.step()) stored[st.text(0)] = st.text(1);
  }
  ASSERT_EQ(stored.size(), 4u);

  // Without --root: the folder indexed before.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--root", docs.string()}}) {
    std::vector<std::string> args = {"--data", data, "coverage", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = cli(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["roots"].size(), 1u);
    const auto& root = j["roots"][0];
    // Six files were written, but the empty one is not part of this number: 1 readable and 4
    // failed make 5.
    EXPECT_EQ(root["files"], 5);
    EXPECT_EQ(root["failed"], 4);
    EXPECT_EQ(root["put_off"], 1);
    EXPECT_EQ(root["not_reached"], 0);
    EXPECT_EQ(root["offline"], false);
    std::map<std::string, std::string> failed;
    for (const auto& e : root["listed"])
      if (e["kind"] == "failed") failed[e["path"]] = e["reason"];
    // Comparing whole maps checks paths and reasons together, in both directions, without
    // depending on the order of the list.
    EXPECT_EQ(failed, stored);
    EXPECT_EQ(root["listed"].back()["kind"], "put_off");
    EXPECT_EQ(root["listed"].back()["path"], (docs / "Eingang/leer.pdf").string());
  }

  auto text = cli({"--data", data, "coverage"});
  EXPECT_NE(text.out.find("Indexabdeckung: " + docs.string()), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Fehler: 4 · Zurückgestellt: 1 · Ohne Text: 0 · Noch nicht erreicht: 0"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("Fehler: " + (docs / "geheim.pdf").string() + " – " + stored[(docs / "geheim.pdf").string()]),
            std::string::npos)
      << text.out;
}

// 8 KiB zeroed inside the index file: health names the damage, a search says in German
// that the index is damaged and how to rebuild it, repair rebuilds from what can be
// read, and after the next run every page is found again.
TEST(Cli, ADamagedIndexIsNamedAndRebuilt) {
  TempDir d;
  const auto docs = d / "Akten";
  // 60 documents of 4 pages give 240 pages, enough for the index to pass the minimum size checked
  // below and for the hits to fill more than one result page.
  for (int i = 0; i < 60; ++i) {
    std::vector<std::string> pages;
    for (int p = 0; p < 4; ++p)
      pages.push_back(fmt::format("Vertrag {} Seite {} Kündigungsfrist Mietsache Nebenkosten Abrechnung Jahr {}", i, p,
                                  2000 + i));
    testkit::write_text_pdf(docs / fmt::format("Vertrag {:02}.pdf", i), pages);
  }
  const std::string data = (d / "data").string();
  ASSERT_EQ(cli({"--data", data, "index", docs.string(), "--delay-ms", "0", "--no-ocr"}).exit_code, 0);
  ASSERT_EQ(cli({"--data", data, "health"}).exit_code, 0);
  const fs::path db = d / "data" / "pdf_index.db";
  {
    // In the middle of the file, away from its header and schema.
    const auto size = fs::file_size(db);
    ASSERT_GT(size, 64u * 1024u);
    // Opening for reading and writing keeps the content; with `out` alone the file would be
    // emptied.
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    // Rounds the middle down to a multiple of 4096. For a size of 1,000,000 that is 500,000 / 4096
    // = 122, times 4096 = 499,712. The 8192 zero bytes thus wipe two whole blocks instead of parts
    // of three.
    f.seekp(static_cast<std::streamoff>(size / 2 / 4096 * 4096));
    const std::string zeros(8192, '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  const auto health = cli({"--data", data, "health"});
  EXPECT_EQ(health.exit_code, 1) << health.out;
  // The JSON report is printed even when the check fails; the German sentence goes to standard
  // error, so the output stays parseable.
  const auto report = nlohmann::json::parse(health.out);
  EXPECT_FALSE(report["healthy"].get<bool>());
  ASSERT_TRUE(report.contains("damage")) << health.out;
  EXPECT_NE(health.err.find("Der Index ist beschädigt"), std::string::npos) << health.err;

  const auto search = cli({"--data", data, "search", "kündigungsfrist"});
  // A search that does not touch the zeroed blocks can succeed, so the message is required just
  // for the case that it fails.
  if (search.exit_code != 0) EXPECT_NE(search.err.find("Der Index ist beschädigt"), std::string::npos) << search.err;

  const auto repair = cli({"--data", data, "repair"});
  ASSERT_EQ(repair.exit_code, 0) << repair.out << repair.err;
  EXPECT_NE(repair.out.find("Index neu aufgebaut aus dem Lesbaren"), std::string::npos) << repair.out;
  EXPECT_NE(repair.out.find("pdf_index.db.defekt-"), std::string::npos) << repair.out;
  // Looks for the damaged file in the data folder by the start of its name: repair must set it
  // aside, not delete it.
  bool kept = false;
  for (const auto& e : fs::directory_iterator(d / "data"))
    kept = kept || e.path().filename().string().rfind("pdf_index.db.defekt-", 0) == 0;
  EXPECT_TRUE(kept);
  EXPECT_EQ(cli({"--data", data, "health"}).exit_code, 0);
  ASSERT_EQ(cli({"--data", data, "index", docs.string(), "--delay-ms", "0", "--no-ocr"}).exit_code, 0);
  const auto found = cli({"--data", data, "search", "kündigungsfrist", "--json"});
  ASSERT_EQ(found.exit_code, 0) << found.err;
  // All 240 pages again: 100 on the first page of hits, and more behind it.
  const auto hits = nlohmann::json::parse(found.out);
  EXPECT_EQ(hits["hits"].size(), 100u);
  EXPECT_TRUE(hits["has_more"].get<bool>());
  const auto stats = cli({"--data", data, "stats"});
  EXPECT_NE(stats.out.find("Seiten: 240"), std::string::npos) << stats.out;
}

// A file name can carry terminal controls: the command line writes them out instead of
// letting them clear or retitle the terminal.
TEST(Cli, NothingOutsideReachesTheTerminalAsAControl) {
  TempDir d;
  const auto docs = d / "Akten";
  // The first sequence sets the window title and ends with \x07, the second clears the screen.
  // Both are legal in a Unix file name.
  testkit::write_text_pdf(docs / "Bericht\x1b]0;übernommen\x07\x1b[2J.pdf", {"Quartalsbericht Umsatz"});
  const std::string data = (d / "data").string();
  ASSERT_EQ(cli({"--data", data, "index", docs.string(), "--delay-ms", "0", "--no-ocr"}).exit_code, 0);
  auto r = cli({"--data", data, "search", "quartalsbericht"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  // The doubled backslashes stand for visible text: the byte 0x1B appears as the four characters
  // \x1B, while the umlaut stays as it is.
  EXPECT_NE(r.out.find("Bericht\\x1B]0;übernommen\\x07\\x1B[2J.pdf"), std::string::npos) << r.out;
}

// A text bomb (a small compressed form of text drawn fifty times on each of eight pages):
// the file fails with a German reason while its first page is read, no process of the run
// comes near the memory it would take, and the files after it are indexed.
TEST(Cli, ATextBombFailsAloneWithBoundedMemory) {
  TempDir d;
  const auto docs = d / "Akten";
  testkit::write_text_pdf(docs / "a_vorher.pdf", {"Angebot Müller"});
  // 50 times 1100 KiB is about 54 MiB of text on a page and about 430 MiB over 8 pages, far above
  // the memory limit checked below. The letters at the start of the file names place this one
  // between the two good files.
  const std::string bomb = testkit::build_text_bomb_pdf(8, 50, 1100 * 1024);
  ASSERT_LT(bomb.size(), 64u * 1024u);
  testkit::write_file(docs / "b_bombe.pdf", bomb);
  testkit::write_text_pdf(docs / "c_nachher.pdf", {"Rechnung Köln"});
  const std::string data = (d / "data").string();
  auto r = cli({"--data", data, "index", docs.string(), "--delay-ms", "0", "--no-ocr"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Fehler 1"), std::string::npos) << r.out;
  // Covers the ended children of this test process, including those of tests that ran before in
  // the same process, so a heavy child elsewhere would show up here too. ru_maxrss is the peak of
  // the largest one, not a sum, and Linux gives it in KiB: the limit is 250 MiB.
  rusage children{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  EXPECT_LT(children.ru_maxrss, 250L * 1024L) << "KiB";  // the largest process of the run
  auto c = cli({"--data", data, "coverage", "--json"});
  EXPECT_NE(c.out.find("Die Seite enthält weit mehr Text, als eine Seite fassen kann"), std::string::npos) << c.out;
  EXPECT_EQ(cli({"--data", data, "search", "rechnung", "--json"}).out.find("c_nachher.pdf") == std::string::npos, false);
  EXPECT_NE(cli({"--data", data, "search", "angebot"}).out.find("a_vorher.pdf"), std::string::npos);
}
