#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "index/read_ahead.h"
#include "index/sqlite/pdf_index.h"
#include "platform/process.h"
#include "platform/u8path.h"
#include "ocr/ocr.h"
#include "tests/support/indexed_root.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/temp_dir.h"

using namespace kx;

namespace {


class IndexRun : public testkit::IndexedRoot {
 protected:
  index::IndexOptions opts() { return full_run(); }
  index::IndexRunResult run(const index::IndexOptions& o) {
    calls_.clear();
    return idx().index_folder(root_, [&](const index::RootProgress& p) { calls_.push_back(p); }, o);
  }
  index::IndexRunResult run() { return run(opts()); }
  std::string log_text() {
    std::ifstream in(dir_ / "test.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void pdf(const std::string& rel, const std::string& text) { testkit::write_text_pdf(root_ / platform::u8path(rel), {text}); }

  std::vector<index::RootProgress> calls_;
};

}  // namespace

TEST_F(IndexRun, FirstRunWritesPagesAndRerunWritesNothing) {
  testkit::write_text_pdf(root_ / platform::u8path("Rechnung März.pdf"), {"Seite eins Müller", "Seite zwei"});
  pdf("sub/b.pdf", "Lieferschein");
  auto r = run();
  EXPECT_EQ(r.indexed, 2);
  EXPECT_EQ(r.scanned, 2);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pdf_fts"), 3);
  EXPECT_EQ(count("SELECT SUM(page_count) FROM files"), 3);
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[0].message, "NEU: Rechnung März.pdf · Warteschlange Neu 1 / Geändert 0");
  EXPECT_EQ(calls_[1].message, "NEU: b.pdf · Warteschlange Neu 0 / Geändert 0");
  EXPECT_EQ(calls_[1].indexed, 1);
  EXPECT_EQ(calls_[2].message, "Abgeschlossen");
  EXPECT_EQ(calls_[2].rate, 0);
  EXPECT_EQ(calls_[2].indexed, 2);

  const auto db_time = std::filesystem::last_write_time(dir_ / "pdf_index.db");
  const auto db_size = std::filesystem::file_size(dir_ / "pdf_index.db");
  auto again = run();
  EXPECT_EQ(again.indexed, 0);
  EXPECT_EQ(again.skipped, again.scanned);
  EXPECT_TRUE(again.complete);
  ASSERT_EQ(calls_.size(), 1u);  // only the final call
  EXPECT_EQ(calls_[0].message, "Abgeschlossen");
  EXPECT_EQ(std::filesystem::file_size(dir_ / "pdf_index.db"), db_size);
  EXPECT_EQ(std::filesystem::last_write_time(dir_ / "pdf_index.db"), db_time);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pdf_index.db-wal") &&
               std::filesystem::file_size(dir_ / "pdf_index.db-wal") > 0);
  EXPECT_NE(log_text().find("Prioritätsindexierung beendet: geprüft=2 indexiert=0 unverändert=2 fehler=0"),
            std::string::npos);
}

TEST_F(IndexRun, ChangedFileReplacesItsPagesAndMovesBehind) {
  pdf("a.pdf", "alterinhalt");
  pdf("b.pdf", "anderes");
  run();
  testkit::write_text_pdf(root_ / "a.pdf", {"neuerinhalt", "zweite seite"});
  std::filesystem::last_write_time(root_ / "a.pdf",
                                   std::filesystem::last_write_time(root_ / "a.pdf") + std::chrono::seconds(5));
  auto r = run();
  EXPECT_EQ(r.indexed, 1);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(calls_[0].message, "GEÄNDERT: a.pdf · Warteschlange Neu 0 / Geändert 0");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pdf_fts WHERE pdf_fts MATCH 'alterinhalt'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pdf_fts WHERE file_id = (SELECT id FROM files WHERE filename='a.pdf')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 2);
  // Written again, a.pdf now comes after b.pdf in the word index, its pages in order.
  std::vector<std::string> order;
  for (const auto& h : idx().search("pdf").first) order.push_back(h.filename + ":" + std::to_string(h.page_number));
  EXPECT_EQ(order, (std::vector<std::string>{"b.pdf:1", "a.pdf:1", "a.pdf:2"}));
}

TEST_F(IndexRun, EachChangeRuleAloneMakesAFileChanged) {
  pdf("a.pdf", "eins");
  run();
  struct Case {
    const char* rule;
    const char* sql;  // changes the stored row the way the file or the last attempt differs
    bool changed;
  } cases[] = {
      {"size", "UPDATE files SET size_bytes = size_bytes + 1", true},
      {"time", "UPDATE files SET modified_ns = modified_ns - 1", true},
      {"error row", "UPDATE files SET error = 'Zeitüberschreitung'", true},
      {"empty error text", "UPDATE files SET error = ''", false},
  };
  for (const auto& c : cases) {
    idx().connect().exec(c.sql);
    auto r = run();
    EXPECT_EQ(r.indexed, c.changed ? 1 : 0) << c.rule;
    ASSERT_FALSE(calls_.empty());
    EXPECT_EQ(calls_[0].message.rfind("GEÄNDERT: a.pdf", 0) == 0, c.changed) << c.rule << ": " << calls_[0].message;
    EXPECT_EQ(run().indexed, 0) << c.rule;  // and written, it is unchanged again
  }
}

TEST_F(IndexRun, NewFilesOfAWindowComeBeforeChangedOnes) {
  // 600 files; f0299 and f0549 are new in the second run, f0000 has changed.
  std::string bytes = testkit::build_pdf({testkit::PageSpec{{"x"}, false}});
  auto name = [](int i) { return fmt::format("f{:04}.pdf", i); };
  for (int i = 0; i < 600; ++i)
    if (i != 299 && i != 549) testkit::write_file(root_ / name(i), bytes);
  run();
  testkit::write_file(root_ / name(299), bytes);
  testkit::write_file(root_ / name(549), bytes);
  testkit::write_text_pdf(root_ / name(0), {"anders"});
  auto r = run();
  EXPECT_EQ(r.indexed, 3);
  EXPECT_EQ(r.skipped, 597);
  ASSERT_EQ(calls_.size(), 4u);
  // Within the first window of 500 the new file goes before the changed one found earlier.
  EXPECT_EQ(calls_[0].message, "NEU: f0299.pdf · Warteschlange Neu 0 / Geändert 1");
  EXPECT_EQ(calls_[0].scanned, 500);
  EXPECT_EQ(calls_[1].message, "GEÄNDERT: f0000.pdf · Warteschlange Neu 0 / Geändert 0");
  // The new file at position 550 waits until the first window is done.
  EXPECT_EQ(calls_[2].message, "NEU: f0549.pdf · Warteschlange Neu 0 / Geändert 0");
  EXPECT_EQ(calls_[2].scanned, 600);
  EXPECT_GT(calls_[2].rate, 0);
}

TEST_F(IndexRun, BatchAndScanLimitsEndTheRunIncomplete) {
  for (int i = 0; i < 5; ++i) pdf("f" + std::to_string(i) + ".pdf", "text");
  auto o = opts();
  o.batch_limit = 2;
  auto r = run(o);
  EXPECT_EQ(r.indexed, 2);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(calls_.back().message, "Abgeschlossen");
  auto next = run(o);
  EXPECT_EQ(next.indexed, 2);
  EXPECT_EQ(next.skipped, 0);  // the new files come first and reach the limit
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 4);

  // A scan limit below the number of files: vanished entries leave only where the walk
  // passed. f0 lay before f1 and f2, which the run looked at; f3 lies past them.
  std::filesystem::remove(root_ / "f0.pdf");
  std::filesystem::remove(root_ / "f3.pdf");
  o.batch_limit = 0;
  o.scan_limit = 2;
  auto limited = run(o);
  EXPECT_EQ(limited.scanned, 2);
  EXPECT_FALSE(limited.complete);
  EXPECT_EQ(limited.deleted, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE filename='f0.pdf'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pdf_fts WHERE filename='f0.pdf'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE filename='f3.pdf'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE filename='f4.pdf'"), 0);  // not looked at

  // The next run goes on after f2: f4, then round to f1 and f2, the whole tree.
  auto full = run();
  EXPECT_TRUE(full.complete);
  EXPECT_EQ(full.scanned, 3);
  EXPECT_EQ(full.indexed, 1);
  EXPECT_EQ(full.deleted, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE filename='f3.pdf'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 3);
}

TEST_F(IndexRun, BadFilesEndInFailureRowsAndNeverStopTheRun) {
  testkit::write_file(root_ / "leer.pdf", "");
  testkit::write_pdf(root_ / "ohne seiten.pdf", {});
  testkit::write_file(root_ / platform::u8path("müll.pdf"), "keine PDF");
  std::string good = testkit::build_pdf({testkit::PageSpec{{"gut"}, false}});
  testkit::write_file(root_ / "abgeschnitten.pdf", good.substr(0, good.size() / 3));
  testkit::write_encrypted_pdf(root_ / "geheim.pdf", "Geheim", "pw");
  pdf("gut.pdf", "gut");
  auto r = run();
  EXPECT_EQ(r.scanned, 6);
  EXPECT_EQ(r.indexed, 2);  // gut.pdf and the file without pages
  EXPECT_EQ(r.skipped, 1);  // the empty file is put off
  EXPECT_EQ(r.failed, 3);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE filename='leer.pdf'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pdf_fts WHERE filename='ohne seiten.pdf' AND page_number=0 AND content=''"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE error IS NOT NULL AND modified_ns=0 AND size_bytes=0"), 3);
  std::string log = log_text();
  EXPECT_NE(log.find("WARNING | Ungültige oder unvollständige PDF übersprungen: " + (root_ / "geheim.pdf").string()),
            std::string::npos);
  EXPECT_NE(log.find("Leere PDF vorläufig übersprungen (wird erneut geprüft): " + (root_ / "leer.pdf").string()),
            std::string::npos);

  auto again = run();  // failed files are tried again, the empty one looked at again
  EXPECT_EQ(again.failed, 3);
  EXPECT_EQ(again.skipped, 3);
}

TEST_F(IndexRun, DamagedFileKeepsItsOldPages) {
  pdf("a.pdf", "wertvoller inhalt");
  run();
  testkit::write_file(root_ / "a.pdf", "jetzt kaputt und anders lang");
  auto r = run();
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pdf_fts WHERE pdf_fts MATCH 'wertvoller'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE error IS NOT NULL AND page_count = 1 AND size_bytes > 0"), 1);
  pdf("a.pdf", "repariert");
  auto fixed = run();
  EXPECT_EQ(fixed.indexed, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE error IS NULL"), 1);
}

TEST_F(IndexRun, OddFileNamesRoundTrip) {
  std::vector<std::string> names = {"Größe Ä.pdf", "mit  blanks .pdf", "50% rabatt_x.pdf", "apostroph 'b' & co.pdf",
                                    "außerhalb der Grundebene \U0001F4C4.pdf"};
#ifndef _WIN32
  // Names Windows does not allow: quotation marks, bytes that are not UTF-8.
  names.push_back("zitat \"a\".pdf");
  names.push_back("nicht-utf8-\xE4\xF6.pdf");
#endif
  for (const auto& n : names) pdf(n, "inhalt");
  const long n = static_cast<long>(names.size());
  auto r = run();
  EXPECT_EQ(r.indexed, n);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(run().skipped, n);  // every name is found again under its key
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE filename = 'außerhalb der Grundebene \U0001F4C4.pdf'"), 1);
  std::filesystem::remove(root_ / platform::u8path(names.back()));
  EXPECT_EQ(run().deleted, 1);
}

TEST_F(IndexRun, RootGoneDuringTheRunRemovesNothing) {
  pdf("a.pdf", "eins");
  pdf("b.pdf", "zwei");
  run();
  pdf("c.pdf", "drei");
  int calls = 0;
  auto o = opts();
  o.priority_wait = [&] {
    // The share disappears while the run is going on.
    if (++calls == 2) std::filesystem::rename(root_, dir_ / "weg");
    return true;
  };
  auto r = run(o);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.deleted, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 2);
}

TEST_F(IndexRun, CancelAndPriorityStopWriteNothingForTheCurrentFile) {
  // priority_wait is asked at each file found, at the window record, then before each
  // page; a full window of 500 is processed before the walk goes on.
  struct Case {
    std::vector<std::string> pages;
    int others;     // one-page files after a.pdf
    int cancel_at;  // the wait during which the cancel comes
  } cases[] = {
      {{"eins", "zwei", "drei"}, 0, 4},  // while the pages are read
      {{"eins"}, 0, 3},                  // while the last page is read: nothing asks again
      {{"eins"}, 499, 502},              // the same in a full window, while the walk is still going
  };
  // Asked from the reading threads too, hence atomic.
  std::atomic<int> waits = 0;
  // With a pause after each file the run thread reads alone, and the asks can be counted
  // exactly. Without one, several readers read ahead: one of them may have asked just
  // before the cancel came, so one more ask per reader is all right, a file written is not.
  const int readers = static_cast<int>(platform::usable_cores());
  for (long delay_ms : {1L, 0L}) {
    for (const auto& e : std::filesystem::directory_iterator(root_)) std::filesystem::remove(e.path());
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "pause " << delay_ms << " ms, pages " << c.pages.size());
      // Still all new: the cases before wrote nothing.
      testkit::write_text_pdf(root_ / "a.pdf", c.pages);
      for (int i = 0; i < c.others; ++i) pdf("b" + std::to_string(1000 + i) + ".pdf", "weitere");
      Event cancel;
      waits = 0;
      auto o = opts();
      o.delay_ms = delay_ms;
      o.cancel = &cancel;
      o.priority_wait = [&] {
        if (++waits == c.cancel_at) cancel.set();
        return true;
      };
      auto r = run(o);
      if (delay_ms > 0) {
        EXPECT_EQ(waits, c.cancel_at);
      } else {
        EXPECT_GE(waits, c.cancel_at);
        EXPECT_LE(waits, c.cancel_at + readers);
      }
      EXPECT_FALSE(r.complete);
      EXPECT_EQ(r.indexed, 0);
      EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 0);
      EXPECT_EQ(calls_.back().message, "Abgeschlossen");
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(root_)) std::filesystem::remove(e.path());
  testkit::write_text_pdf(root_ / "a.pdf", {"eins", "zwei", "drei"});

  // priority_wait saying stop after the rows were changed rolls the file back.
  run();
  testkit::write_text_pdf(root_ / "a.pdf", {"neu"});
  std::filesystem::last_write_time(root_ / "a.pdf",
                                   std::filesystem::last_write_time(root_ / "a.pdf") + std::chrono::seconds(5));
  waits = 0;
  auto o2 = opts();
  o2.priority_wait = [&] { return ++waits < 4; };  // false right before the page rows are inserted
  auto stopped = run(o2);
  EXPECT_FALSE(stopped.complete);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pdf_fts WHERE pdf_fts MATCH 'drei'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pdf_fts"), 3);
}

TEST_F(IndexRun, DelayFollowsWrittenFilesOnly) {
  pdf("a.pdf", "eins");
  pdf("b.pdf", "zwei");
  run();
  pdf("c.pdf", "drei");
  testkit::write_file(root_ / "leer.pdf", "");
  // The progress calls come before each file: c.pdf, leer.pdf, then the end. The
  // pause is long, so a missing one cannot hide in the time the work takes.
  constexpr auto kDelay = std::chrono::milliseconds(1500);
  std::vector<std::chrono::steady_clock::time_point> at;
  auto o = opts();
  o.delay_ms = kDelay.count();
  auto r = idx().index_folder(
      root_, [&](const index::RootProgress&) { at.push_back(std::chrono::steady_clock::now()); },
      o);
  EXPECT_EQ(r.indexed, 1);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], kDelay);  // after the written file
  EXPECT_LT(at[2] - at[1], kDelay);  // none after the empty one or the unchanged ones
}

TEST_F(IndexRun, ThrottledRunReadsNoFileAhead) {
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf", "f.pdf"})
    testkit::write_text_pdf(root_ / name, {"eins", "zwei"});
  // The pages of a file are read where priority_wait is asked before each page; the
  // writer asks it between files too.
  auto threads_asking = [&](long delay_ms) {
    std::set<std::thread::id> ids;
    std::mutex m;
    auto o = opts();
    o.delay_ms = delay_ms;
    o.index_threads = 3;
    o.priority_wait = [&] {
      std::lock_guard lock(m);
      ids.insert(std::this_thread::get_id());
      return true;
    };
    std::filesystem::remove(dir_ / "pdf_index.db");
    idx_.reset();
    EXPECT_EQ(run(o).indexed, 6);
    return ids;
  };
  const auto full_speed = threads_asking(0);  // the readers read beside the writing
  EXPECT_GE(full_speed.size(), 2u);
  EXPECT_LE(full_speed.size(), 4u);
  EXPECT_EQ(threads_asking(5), std::set<std::thread::id>{std::this_thread::get_id()});
}

// However many readers there are and whenever each finishes, the files are written in
// the one order of the run: same rows, same ids, same pages, same failures.
TEST_F(IndexRun, ReadersWriteTheSameIndexAsOne) {
  for (int i = 0; i < 40; ++i) {
    std::vector<std::string> pages;
    for (int k = 0; k <= (i * 7) % 9; ++k) pages.push_back(fmt::format("Datei {} Seite {} Müller", i, k + 1));
    testkit::write_text_pdf(root_ / fmt::format("d{:02}.pdf", i), pages);
  }
  testkit::write_file(root_ / "d05x.pdf", "keine PDF");
  testkit::write_encrypted_pdf(root_ / "d17x.pdf", "Geheim", "pw");
  auto index_with = [&](long threads, long batch_limit) {
    std::filesystem::remove(dir_ / "pdf_index.db");
    idx_.reset();
    auto o = opts();
    o.index_threads = threads;
    o.batch_limit = batch_limit;
    run(o);
    std::vector<std::string> rows;
    auto c = idx().connect();
    auto st = c.prepare(
        "SELECT f.id, f.filename, COALESCE(f.error, ''), COALESCE(group_concat(p.content, '|'), '') FROM files f"
        " LEFT JOIN (SELECT file_id, content FROM pdf_fts ORDER BY file_id, page_number) p ON p.file_id = f.id"
        " GROUP BY f.id ORDER BY f.id");
    while (st.step()) rows.push_back(st.text(0) + " " + st.text(1) + " " + st.text(2) + " " + st.text(3));
    return rows;
  };
  const auto one = index_with(1, 0);
  ASSERT_EQ(one.size(), 42u);
  EXPECT_EQ(index_with(4, 0), one);
  // A batch limit ends the readers' run at the same file.
  const auto limited = index_with(4, 9);
  EXPECT_EQ(limited, index_with(1, 9));
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE error IS NULL"), 9);
}

TEST_F(IndexRun, ACancelInThePauseAfterTheLastFileLeavesTheRunIncomplete) {
  pdf("a.pdf", "eins");
  Event cancel;
  auto o = opts();
  o.delay_ms = 60000;  // the pause after each file; a cancel ends it at once
  o.cancel = &cancel;
  idx();  // made here, not in two threads at once
  std::thread canceller([&] {
    // The file is written: the run now pauses after its last file. The look may meet
    // the run's write under way; it looks again.
    auto written = [&] {
      try {
        return count("SELECT COUNT(*) FROM files") >= 1;
      } catch (const db::SqliteError&) {
        return false;
      }
    };
    while (!written()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel.set();
  });
  const auto r = run(o);
  canceller.join();
  EXPECT_EQ(r.indexed, 1);
  EXPECT_FALSE(r.complete);
}

TEST_F(IndexRun, OcrPagesReadBeforeAFileFailsAreCounted) {
#ifdef _WIN32
  // Windows has no system place for language data; the build machine's, reached through
  // Wine's drive for the Unix root, stands in for an installed copy.
  const std::filesystem::path data = "Z:/usr/share/tesseract-ocr/5/tessdata";
  if (!std::filesystem::exists(data / "deu.traineddata")) GTEST_SKIP() << "no German language data";
  ocr::set_system_tessdata_candidates({data});
  struct Restore {
    ~Restore() { ocr::set_system_tessdata_candidates({}); }
  } restore;
#endif
  testkit::write_pdf(root_ / "scan.pdf", {testkit::PageSpec{{"Kündigung"}, true}, testkit::PageSpec{{"Frist"}, true}});
  int waits = 0;
  auto o = opts();
  o.ocr = true;
  o.lang = "deu";
  o.priority_wait = [&] {
    // Discovery, window record, page 1 (read by OCR), then page 2 fails.
    if (++waits == 4) throw std::runtime_error("Lesefehler auf Seite 2");
    return true;
  };
  auto r = run(o);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.ocr_pages, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE error = 'Lesefehler auf Seite 2'"), 1);
}

TEST_F(IndexRun, ScannedPageWithoutLanguageDataFailsWithItsText) {
  testkit::write_pdf(root_ / "scan.pdf", {testkit::PageSpec{{"Kündigung"}, true}});
  auto o = opts();
  o.ocr = true;
  ocr::set_system_tessdata_candidates({});
  const std::string saved = platform::get_env("TESSDATA_PREFIX");
  platform::set_env("TESSDATA_PREFIX", "");
  auto r = run(o);
  platform::set_env("TESSDATA_PREFIX", saved);
  ocr::set_system_tessdata_candidates({"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata"});
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE error = 'OCR-Sprachdaten (tessdata) wurden nicht gefunden.'"), 1);
  EXPECT_NE(log_text().find("ERROR | Indexfehler: "), std::string::npos);

  auto ok = run(o);  // language data back: the file is read by OCR
  EXPECT_EQ(ok.indexed, 1);
  EXPECT_EQ(ok.ocr_pages, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pdf_fts WHERE pdf_fts MATCH 'kundigung'"), 1);
}

// The read-ahead counts the text of the files read and not yet written, which bounds it;
// results come in the order given however the readers finish.
TEST(ReadAhead, CountsTheTextWaitingAndKeepsTheOrder) {
  index::ReaderPool pool(2);
  std::atomic<bool> slow_may_end{false};
  auto file = [](size_t bytes) {
    index::Extracted ex;
    ex.pages.emplace_back(1, std::string(bytes, 'a'));
    ex.pages.emplace_back(2, std::string(bytes, 'b'));
    return ex;
  };
  pool.give([&](size_t) {
    while (!slow_may_end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return file(10);
  });
  pool.give([&](size_t) { return file(100); });
  pool.give([&](size_t) { return file(1000); });
  for (int i = 0; i < 5000 && pool.ready_bytes() < 2200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(pool.ready_bytes(), 2200u);  // the two quick ones, read while the first still runs
  slow_may_end = true;
  EXPECT_EQ(pool.take().pages.at(0).second.size(), 10u);
  EXPECT_EQ(pool.ready_bytes(), 2200u);
  EXPECT_EQ(pool.take().pages.at(0).second.size(), 100u);
  EXPECT_EQ(pool.ready_bytes(), 2000u);
  pool.give([&](size_t) { return file(7); });
  pool.clear();
  EXPECT_EQ(pool.ready_bytes(), 0u);
}
