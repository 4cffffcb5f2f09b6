// The coverage report over a real index: what it holds of each root and, for every
// file it lacks, why.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "index/coverage.h"
#include "index/paths.h"
#include "ocr/ocr.h"
#include "tests/support/indexed_root.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/temp_dir.h"

using namespace kx;
namespace fs = std::filesystem;
using index::CoverageKind;

namespace {

class Coverage : public testkit::IndexedRoot {
 protected:
  index::IndexRunResult run(long scan_limit, bool ocr = false) {
    auto o = full_run();
    o.scan_limit = scan_limit;
    o.ocr = ocr;
    o.lang = "deu";
    return idx().index_folder(root_, {}, o);
  }
  index::RootCoverage report(std::optional<bool> reachable) {
    index::CoverageOptions o;
    o.reachable = [reachable](const std::string&) { return reachable; };
    auto all = idx().coverage({root_.string()}, o);
    EXPECT_EQ(all.size(), 1u);
    return all.at(0);
  }
  // Relative path -> "kind|reason" of every listed file.
  std::map<std::string, std::string> listed(const index::RootCoverage& r) {
    std::map<std::string, std::string> out;
    for (const auto& e : r.entries) {
      EXPECT_EQ(out.count(e.path), 0u) << e.path;  // each file once
      out[fs::relative(e.path, root_).generic_string()] =
          std::string(index::coverage_kind_name(e.kind)) + "|" + e.reason;
    }
    return out;
  }
  std::string stored_error(const std::string& rel) {
    auto c = idx().connect();
    auto st = c.prepare("SELECT error FROM files WHERE path = ?");
    st.bind(1, index::absolute_normalized(root_ / rel));
    return st.step() ? st.text(0) : "(keine Zeile)";
  }
};

const std::string kNotYet = "not_reached|Ein späterer Lauf kommt hierher (Max. geprüfte PDFs pro Lauf)";

}  // namespace

TEST_F(Coverage, EveryFileTheIndexLacksIsNamedWithItsReason) {
  testkit::write_text_pdf(root_ / "a/gut.pdf", {"Vertrag", "Anlage"});
  testkit::write_file(root_ / "a/kaputt.pdf", "Das ist eine Textdatei mit falscher Endung");
  const std::string good = testkit::build_pdf({testkit::PageSpec{{"gut"}, false}});
  testkit::write_file(root_ / "a/abgeschnitten.pdf", good.substr(0, good.size() / 3));
  testkit::write_encrypted_pdf(root_ / "a/geheim.pdf", "Geheim", "pw");
  testkit::write_file(root_ / "b/leer.pdf", "");
  testkit::write_pdf(root_ / "b/ohne seiten.pdf", {});
  testkit::write_pdf(root_ / "b/scan.pdf", {testkit::PageSpec{{"Kündigung"}, true}});
  for (const char* f : {"c/1.pdf", "c/2.pdf", "c/3.pdf"}) testkit::write_text_pdf(root_ / f, {"Text"});

  auto before = report(true);
  EXPECT_EQ(before.files, 0);
  EXPECT_EQ(before.not_reached, 10);
  EXPECT_EQ(listed(before)["c/1.pdf"], "not_reached|Noch kein Indexlauf über diesen Ordner");

  // The first seven files in walk order: the folders a and b.
  ASSERT_FALSE(run(7).complete);
  auto r = report(true);
  EXPECT_FALSE(r.offline);
  EXPECT_TRUE(r.walked);
  EXPECT_EQ(r.files, 6);  // the empty file has no entry
  EXPECT_EQ(r.pages, 3);
  EXPECT_EQ(r.ocr_pages, 0);
  EXPECT_EQ(r.ocr_unknown_files, 0);
  EXPECT_EQ(r.resume_after, index::absolute_normalized(root_ / "b/scan.pdf"));
  EXPECT_EQ(r.last_checked_at.size(), 19u);
  EXPECT_EQ((std::vector<long long>{r.failed, r.put_off, r.without_text, r.not_reached}),
            (std::vector<long long>{3, 1, 2, 3}));
  auto l = listed(r);
  for (const char* bad : {"a/kaputt.pdf", "a/abgeschnitten.pdf", "a/geheim.pdf"}) {
    EXPECT_FALSE(stored_error(bad).empty()) << bad;
    EXPECT_EQ(l[bad], "failed|" + stored_error(bad));
  }
  EXPECT_EQ(l["b/leer.pdf"].rfind("put_off|Leere Datei (0 Byte), vermutlich wird sie noch geschrieben; seit ", 0), 0u)
      << l["b/leer.pdf"];
  EXPECT_EQ(l["b/ohne seiten.pdf"], "without_text|PDF ohne Seiten");
  EXPECT_EQ(l["b/scan.pdf"], "without_text|Kein Textlayer, Texterkennung (OCR) war beim Indexieren aus");
  for (const char* f : {"c/1.pdf", "c/2.pdf", "c/3.pdf"}) EXPECT_EQ(l[f], kNotYet);
  EXPECT_EQ(l.size(), 9u);  // a/gut.pdf is in the index with its text

  // A new file in the stretch the runs have passed is new, not "past the place".
  testkit::write_text_pdf(root_ / "a/neu.pdf", {"Text"});
  EXPECT_EQ(listed(report(true))["a/neu.pdf"], "not_reached|Neu – wird beim nächsten Lauf über diese Stelle indexiert");

  // Not known to be reachable: the folder is left alone.
  auto unchecked = report(std::nullopt);
  EXPECT_FALSE(unchecked.walked);
  EXPECT_EQ(unchecked.not_reached, 0);
  EXPECT_EQ(unchecked.failed, 3);

  // The empty file filled and indexed: no longer put off, and its note is gone.
  testkit::write_text_pdf(root_ / "b/leer.pdf", {"jetzt mit Inhalt"});
  run(0);
  auto done = report(true);
  EXPECT_EQ(done.put_off, 0);
  EXPECT_EQ(done.not_reached, 0);
  EXPECT_FALSE(done.resume_after);
  EXPECT_EQ(count("SELECT COUNT(*) FROM deferred_files"), 0);
}

TEST_F(Coverage, OfflineRootShowsItsLastCheckAndIsNotWalked) {
  testkit::write_text_pdf(root_ / "a.pdf", {"Text"});
  run(0);
  idx().mark_root_offline(root_);
  auto from_index = report(std::nullopt);
  EXPECT_TRUE(from_index.offline);
  EXPECT_EQ(from_index.last_checked_at.size(), 19u);
  EXPECT_EQ(from_index.files, 1);
  auto told = report(false);
  EXPECT_TRUE(told.offline);
  EXPECT_FALSE(told.walked);
  idx().mark_root_online(root_);
  EXPECT_FALSE(report(std::nullopt).offline);

  // Each probe of an online root moves its last check forward (times are whole seconds:
  // the probes go on until the clock has moved on).
  const std::string first = report(std::nullopt).last_checked_at;
  std::string later = first;
  for (int i = 0; i < 40 && later == first; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    idx().mark_root_online(root_);
    later = report(std::nullopt).last_checked_at;
  }
  EXPECT_GT(later, first);
  EXPECT_FALSE(report(std::nullopt).offline);
}

TEST_F(Coverage, PagesReadByOcrAreCountedAndBlankScansHaveNoText) {
#ifdef _WIN32
  const fs::path data = "Z:/usr/share/tesseract-ocr/5/tessdata";
  if (!fs::exists(data / "deu.traineddata")) GTEST_SKIP() << "no German language data";
  ocr::set_system_tessdata_candidates({data});
  struct Restore {
    ~Restore() { ocr::set_system_tessdata_candidates({}); }
  } restore;
#endif
  testkit::write_pdf(root_ / "scan.pdf", {testkit::PageSpec{{"Kündigung zum Monatsende"}, true},
                                          testkit::PageSpec{{"Vertrag"}, false}});
  testkit::write_pdf(root_ / "weiss.pdf", {testkit::PageSpec{{}, true}});
  ASSERT_EQ(run(0, true).failed, 0);
  auto r = report(true);
  EXPECT_EQ(r.pages, 3);
  EXPECT_EQ(r.ocr_pages, 2);
  EXPECT_EQ(listed(r), (std::map<std::string, std::string>{{"weiss.pdf", "without_text|Texterkennung (OCR) fand keinen Text"}}));
}

// An index made before OCR pages, pages with text and files put off were kept: it gains
// them without losing a row, and the files without text are found from their stored pages.
TEST(CoverageMigration, OlderDatabaseGainsTheFiguresAndKeepsItsRows) {
  testkit::TempDir d;
  const fs::path db = d / "pdf_index.db";
  const std::string root = index::absolute_normalized(d / "docs");
  {
    db::Connection c(db.string());
    c.exec(
        "CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT UNIQUE, filename TEXT, modified_ns INTEGER,"
        " size_bytes INTEGER, indexed_at TEXT, page_count INTEGER DEFAULT 0, error TEXT,"
        " availability TEXT DEFAULT 'online', last_checked_at TEXT);"
        "CREATE VIRTUAL TABLE pdf_fts USING fts5(file_id UNINDEXED, page_number UNINDEXED, filename, path, content,"
        " tokenize='unicode61 remove_diacritics 2', prefix='1 2');"
        "CREATE VIRTUAL TABLE pdf_fts_tri USING fts5(file_id UNINDEXED, page_number UNINDEXED, filename, path, content,"
        " tokenize='trigram case_sensitive 0');"
        "CREATE TABLE search_meta (key TEXT PRIMARY KEY, value TEXT);"
        "CREATE TABLE history (id INTEGER PRIMARY KEY, query TEXT, used_at TEXT);"
        "CREATE TABLE favorites (id INTEGER PRIMARY KEY, path TEXT, page_number INTEGER, note TEXT,"
        " created_at TEXT, UNIQUE(path, page_number));"
        "INSERT INTO history(query, used_at) VALUES('vertrag', '2024-03-05T10:00:00');"
        "PRAGMA user_version = 1;");
    auto file = c.prepare(
        "INSERT INTO files(id, path, filename, modified_ns, size_bytes, indexed_at, page_count, error, last_checked_at)"
        " VALUES(?1, ?2, ?3, 1, 1, '2024-03-05T10:00:00', ?4, ?5, '2024-03-05T10:00:00')");
    auto page = c.prepare("INSERT INTO pdf_fts(file_id, page_number, filename, path, content) VALUES(?1, ?2, ?3, ?4, ?5)");
    struct Old {
      int id;
      const char* name;
      std::vector<std::string> pages;
      const char* error;
    } old[] = {{1, "text.pdf", {"Vertrag", " \n "}, nullptr},
               {2, "leer.pdf", {" \t"}, nullptr},
               {3, "kaputt.pdf", {}, "format error: cannot recognize version marker"}};
    for (const auto& o : old) {
      const std::string path = root + index::kSeparator + o.name;
      file.bind(1, o.id).bind(2, path).bind(3, o.name).bind(4, static_cast<int>(o.pages.size()));
      if (o.error) file.bind(5, o.error);
      else file.bind_null(5);
      file.run();
      file.reset();
      for (size_t p = 0; p < o.pages.size(); ++p) {
        page.bind(1, o.id).bind(2, static_cast<int>(p + 1)).bind(3, o.name).bind(4, path).bind(5, o.pages[p]);
        page.run();
        page.reset();
      }
    }
  }
  index::PdfIndex idx(db);
  index::PdfIndex again(db);  // a second opening changes nothing
  auto c = idx.connect();
  auto one = [&](const std::string& sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.step()) << sql;
    return st.is_null(0) ? std::string("NULL") : st.text(0);
  };
  EXPECT_EQ(one("PRAGMA user_version"), "2");
  EXPECT_EQ(one("SELECT group_concat(filename || ':' || text_pages || ':' || COALESCE(ocr_pages, 'NULL'), ' ') FROM "
                "(SELECT * FROM files ORDER BY id)"),
            "text.pdf:1:NULL leer.pdf:0:NULL kaputt.pdf:0:NULL");
  EXPECT_EQ(one("SELECT (SELECT COUNT(*) FROM pdf_fts) || '/' || (SELECT COUNT(*) FROM history) || '/' ||"
                " (SELECT COUNT(*) FROM deferred_files)"),
            "3/1/0");

  auto r = idx.coverage({root}).at(0);
  EXPECT_EQ(r.files, 3);
  EXPECT_EQ(r.pages, 3);
  EXPECT_EQ(r.ocr_unknown_files, 2);  // the failed file's OCR pages do not matter
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].kind, CoverageKind::Failed);
  EXPECT_EQ(r.entries[0].reason, "format error: cannot recognize version marker");
  EXPECT_EQ(r.entries[1].kind, CoverageKind::WithoutText);
  EXPECT_EQ(r.entries[1].reason, "Kein Text gefunden");
  EXPECT_EQ(fs::path(r.entries[1].path).filename(), "leer.pdf");
}

// After an update the service and the desktop open the same index at once; neither may
// fail its start because the other holds the writer's lock.
TEST(IndexOpening, AnUpToDateIndexOpensBesideAWriterAndAnOlderOneWaitsForIt) {
  testkit::TempDir d;
  const fs::path db = d / "pdf_index.db";
  { index::PdfIndex fresh(db); }
  db::Connection other(db.string());
  other.exec("BEGIN IMMEDIATE");
  // Up to date: opened without writing, at once, while the other holds the lock.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(index::PdfIndex beside(db));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  other.exec("PRAGMA user_version = 1");
  other.exec("COMMIT");

  // Older: its migration waits for the other's write, longer than one busy wait lasts.
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO search_meta(key, value) VALUES('andere', 'Schreibarbeit')");
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5600));
    other.exec("COMMIT");
  });
  std::optional<index::PdfIndex> waited;
  EXPECT_NO_THROW(waited.emplace(db));
  holder.join();
  ASSERT_TRUE(waited);
  auto c = waited->connect();
  auto version = c.prepare("PRAGMA user_version");
  ASSERT_TRUE(version.step());
  EXPECT_EQ(version.int64(0), 2);
  auto kept = c.prepare("SELECT value FROM search_meta WHERE key = 'andere'");
  ASSERT_TRUE(kept.step());
  EXPECT_EQ(kept.text(0), "Schreibarbeit");
}
