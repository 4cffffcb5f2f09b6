/*
 * Fills a real SQLite index in a temporary directory with chosen numbers of page rows and checks
 * how the health test, the repair from stored text, the start check and the optimizing react. The
 * fixture writes file rows, word-index rows and stored-text rows independently, so a test can make
 * them disagree. Health is asked before and after such a change, and the start check is judged by
 * the messages it shows and the status file it leaves. The last test opens a bare connection
 * instead and looks at its protection settings.
 */
#include <gtest/gtest.h>

#include "coord/runtime_status.h"
#include "index/sqlite/health.h"
#include "run/search_index.h"
#include "tests/support/temp_dir.h"

using namespace kx;
using kx::testkit::TempDir;

namespace {

class Health : public ::testing::Test {
 protected:
  void SetUp() override { idx_.emplace(dir_ / "pdf_index.db"); }
  // `files` files of `pages` pages each; `fts` word-index rows and `tri` stored rows
  // spread over the files in order.
  void fill(int files, int pages, int fts, int tri) {
    // Rows are dealt out by division: with 5 pages per file, i = 47 becomes file 10, page 3, so 48
    // rows leave the last two pages of file 10 without one. `pages` must not be 0 when rows are
    // asked for, and more than files * pages rows would name files that have no row. One
    // transaction spans all inserts, so the large fill does not commit row by row.
    auto c = idx_->connect();
    c.begin();
    for (int f = 1; f <= files; ++f)
      c.prepare("INSERT INTO files(id, path, filename, modified_ns, size_bytes, page_count) VALUES(?, ?, 'x.pdf', 5, 5, ?)")
          .bind(1, f)
          .bind(2, "/d/" + std::to_string(f) + ".pdf")
          .bind(3, pages)
          .run();
    // A table name cannot be bound as a parameter, so it is joined into the SQL. It also starts
    // each content, which tells the two sources apart.
    for (const auto& [table, n] : {std::pair{"pdf_fts", fts}, std::pair{"pdf_fts_tri", tri}})
      for (int i = 0; i < n; ++i)
        c.prepare(std::string("INSERT INTO ") + table +
                  "(file_id, page_number, filename, path, content) VALUES(?, ?, 'x.pdf', ?, ?)")
            .bind(1, i / pages + 1)
            .bind(2, i % pages + 1)
            .bind(3, "/d/" + std::to_string(i / pages + 1) + ".pdf")
            .bind(4, std::string(table) + " seite " + std::to_string(i))
            .run();
    c.commit();
  }
  // The result of step() is not looked at, so the query must yield a row, as an aggregate without
  // GROUP BY does.
  long long count(const std::string& sql) {
    auto c = idx_->connect();
    auto st = c.prepare(sql);
    st.step();
    return st.int64(0);
  }
  std::vector<std::string> check() {
    std::vector<std::string> shown;
    run::search_index_check(*idx_, [&](const std::string& s) { shown.push_back(s); }, dir_ / "service_status.json");
    return shown;
  }
  // Declared before idx_, so it is destroyed after it and the index object is gone before its
  // directory.
  TempDir dir_;
  std::optional<index::PdfIndex> idx_;
};

}  // namespace

TEST_F(Health, Rule) {
  EXPECT_TRUE(index::word_index_health(*idx_).healthy);
  EXPECT_EQ(check(), (std::vector<std::string>{"Suchindex: wird geprüft …", "Suchindex: ● bereit · 0 Seiten"}));
  fill(10, 5, 48, 0);
  auto h = index::word_index_health(*idx_);
  EXPECT_FALSE(h.healthy);
  EXPECT_EQ(h.indexed_pages, 50);
  // File 1 has only 5 pages, yet rows for pages 9 and 10 restore health: the number of rows
  // counts, not which pages they name.
  idx_->connect().exec("INSERT INTO pdf_fts(file_id, page_number, content) VALUES (1, 9, 'a'), (1, 10, 'b')");
  EXPECT_TRUE(index::word_index_health(*idx_).healthy);
  // Files with an error do not count towards the indexed pages.
  idx_->connect().exec("DELETE FROM pdf_fts WHERE rowid > 45");
  // 45 rows now face 50 pages; the error on file 10 takes its 5 pages out, and 45 against 45 is
  // healthy.
  EXPECT_FALSE(index::word_index_health(*idx_).healthy);
  idx_->connect().exec("UPDATE files SET error = 'kaputt' WHERE id = 10");
  EXPECT_TRUE(index::word_index_health(*idx_).healthy);
}

TEST_F(Health, RepairRefusesWithoutEnoughStoredText) {
  fill(10, 5, 48, 30);
  EXPECT_THROW(index::repair_word_index_from_trigram(*idx_), std::runtime_error);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pdf_fts"), 48);

  // The file rows stay and still claim 50 pages, so the check finds a repair necessary but nothing
  // to copy from. Unlike the direct call above, it reports the failure instead of throwing.
  idx_->connect().exec("DELETE FROM pdf_fts; DELETE FROM pdf_fts_tri;");
  auto shown = check();
  EXPECT_EQ(shown.back(),
            "Suchindex: ✖ Reparatur fehlgeschlagen – Kein gespeicherter Seitentext für eine automatische Reparatur "
            "verfügbar.");
  auto status = coord::read_runtime_status(dir_ / "service_status.json");
  EXPECT_EQ(status["search_index"], "error");
  EXPECT_EQ(status["search_index_error"], index::kNoStoredText);
}

TEST_F(Health, RepairKeepsPagesWrittenAfterTheStoredTextAndMarksLostFiles) {
  // Files 1-10 are covered by stored text; 11 was indexed later (word index only);
  // 12 lost its word-index rows and has no stored text either.
  fill(10, 5, 0, 50);
  auto c = idx_->connect();
  c.exec(
      "INSERT INTO files(id, path, filename, modified_ns, size_bytes, page_count) VALUES"
      " (11, '/d/11.pdf', 'neu.pdf', 7, 7, 2), (12, '/d/12.pdf', 'weg.pdf', 8, 8, 3);"
      "INSERT INTO pdf_fts(file_id, page_number, filename, path, content) VALUES"
      " (11, 1, 'neu.pdf', '/d/11.pdf', 'spaeter geschrieben'), (11, 2, 'neu.pdf', '/d/11.pdf', 'zweite');");
  std::vector<std::pair<long long, long long>> progress;
  long long copied = index::repair_word_index_from_trigram(
      *idx_, [&](long long done, long long total) { progress.emplace_back(done, total); });
  EXPECT_EQ(copied, 50);
  // 50 pages stay below the reporting step of 25,000, so only the final call comes.
  EXPECT_EQ(progress, (std::vector<std::pair<long long, long long>>{{50, 50}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pdf_fts WHERE pdf_fts MATCH 'spaeter'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pdf_fts"), 52);
  EXPECT_EQ(count("SELECT modified_ns FROM files WHERE id = 12"), 0);  // the next run writes it again
  EXPECT_EQ(count("SELECT modified_ns FROM files WHERE id = 11"), 7);
  // 52 rows would fall short of the 55 pages first recorded, so the three of file 12 no longer
  // count.
  EXPECT_TRUE(index::word_index_health(*idx_).healthy);
}

TEST_F(Health, StartCheckRepairsWithProgressEvery25000) {
  // 60,000 is no multiple of 25,000, so the end has to be reported in addition to the two full
  // steps.
  fill(12000, 5, 0, 60000);
  auto shown = check();
  EXPECT_EQ(shown, (std::vector<std::string>{"Suchindex: wird geprüft …",
                                             "Suchindex: Reparatur erforderlich · wird repariert …",
                                             "Suchindex: Reparatur … 25,000 / 60,000 Seiten",
                                             "Suchindex: Reparatur … 50,000 / 60,000 Seiten",
                                             "Suchindex: Reparatur … 60,000 / 60,000 Seiten",
                                             "Suchindex: ● bereit · 60,000 Seiten"}));
  auto status = coord::read_runtime_status(dir_ / "service_status.json");
  EXPECT_EQ(status["search_index"], "ready");
  EXPECT_EQ(status["search_index_pages"], 60000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pdf_fts"), 60000);
}

TEST_F(Health, OptimizeTruncatesTheLog) {
  fill(5, 2, 10, 0);
  auto r = index::optimize_database(*idx_);
  EXPECT_EQ(r.after.busy, 0);
  EXPECT_EQ(r.after.log, 0);
  auto wal = dir_ / "pdf_index.db-wal";
  // SQLite normally deletes the log when the last connection closes, so a missing file is as good
  // as an empty one.
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
}

// The index file lies where users may write: it is opened defensively, so that its schema
// can neither be written around SQLite's checks nor run functions it names.
TEST(IndexFile, IsOpenedDefensively) {
  kx::testkit::TempDir d;
  kx::db::Connection c((d / "x.db").string());
  c.exec("CREATE TABLE t(a)");
  auto trusted = c.prepare("PRAGMA trusted_schema");
  ASSERT_TRUE(trusted.step());
  EXPECT_EQ(trusted.int64(0), 0);
  EXPECT_THROW(c.exec("PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql = 'CREATE TABLE t(b)' WHERE name = 't'"),
               kx::db::SqliteError);
}
