/*
 * Exercises the SQLite index and the user's history and favourites against real database files,
 * each in a temporary folder of its own. Most tests construct the object first, because that
 * creates the tables, then fill them through its methods or plain SQL and read the outcome back
 * the same two ways. Table and column names and defaults such as the availability "online" are
 * therefore part of what is checked here. The index and the lists may share one file.
 */
#include <gtest/gtest.h>

#include <thread>

#include "index/paths.h"
#include "index/sqlite/pdf_index.h"
#include "index/sqlite/user_lists.h"
#include "platform/u8path.h"
#include "tests/support/temp_dir.h"

using namespace kx;
using kx::testkit::TempDir;

TEST(Store, OldLayoutIsMigratedKeepingRows) {
  TempDir d;
  {
    // This connection must close at the end of the block, before the index opens the file. The
    // table has neither availability nor last_checked_at, the two columns read further down.
    db::Connection c((d / "pdf_index.db").string());
    c.exec(
        "CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT UNIQUE, filename TEXT, modified_ns INTEGER,"
        " size_bytes INTEGER, indexed_at TEXT, page_count INTEGER DEFAULT 0, error TEXT);"
        "INSERT INTO files(path, filename, page_count) VALUES('/alt/a.pdf', 'a.pdf', 3);");
  }
  index::PdfIndex idx(d / "pdf_index.db");
  index::PdfIndex again(d / "pdf_index.db");  // a second construction changes nothing
  auto c = idx.connect();
  auto st = c.prepare("SELECT availability, last_checked_at, page_count FROM files");
  ASSERT_TRUE(st.step());
  // The old row had no availability, so "online" is filled in by the migration, while the time of
  // the last check stays null.
  EXPECT_EQ(st.text(0), "online");
  EXPECT_TRUE(st.is_null(1));
  EXPECT_EQ(st.int64(2), 3);
  auto mode = c.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.text(0), "wal");
}

TEST(Store, HistoryKeepsHundredRowsAndListsDistinctNewestFirst) {
  TempDir d;
  // Beside the index in the same file, as the window keeps them.
  index::PdfIndex idx(d / "pdf_index.db");
  index::UserLists lists(d / "pdf_index.db");
  for (const char* q : {"a", "b", "a", "A"}) lists.add_history(q);
  // Four entries give three results: "a" appears once, at the place of its latest use, and "A"
  // counts as a different query.
  EXPECT_EQ(lists.history(), (std::vector<std::string>{"A", "a", "b"}));
  for (int i = 0; i < 101; ++i) lists.add_history("q" + std::to_string(i));
  auto c = idx.connect();
  auto st = c.prepare("SELECT COUNT(*), MIN(query) FROM history");
  ASSERT_TRUE(st.step());
  // The 101 new queries alone pass the limit, so the count is 100 whether or not the repeated "a"
  // took a row of its own.
  EXPECT_EQ(st.int64(0), 100);
  auto h = lists.history();
  // The list is shorter than the table: 30 queries, from q100 down to q71.
  EXPECT_EQ(h.size(), 30u);
  EXPECT_EQ(h.front(), "q100");
  EXPECT_EQ(std::find(h.begin(), h.end(), "a"), h.end());
}

TEST(Store, FavouritesAreUniquePerPathAndPage) {
  TempDir d;
  index::UserLists idx(d / "pdf_index.db");
  idx.add_favorite("/d/a.pdf", 2);
  auto first = idx.favorites();
  // Longer than a second, so that a rewritten created_at would differ even if times are kept in
  // whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  idx.add_favorite("/d/a.pdf", 2);
  idx.add_favorite("/d/a.pdf", 3);
  auto favs = idx.favorites();
  ASSERT_EQ(favs.size(), 2u);
  EXPECT_EQ(favs[0].page_number, 3);  // newest first
  EXPECT_EQ(favs[1].created_at, first[0].created_at);
  idx.remove_favorite("/d/a.pdf", 2);
  // Removing a favourite that was never there is no error and leaves the page 3 entry alone.
  idx.remove_favorite("/d/gibtsnicht.pdf", 1);
  EXPECT_EQ(idx.favorites().size(), 1u);
}

TEST(Store, StatsOnEmptyAndFilledDatabase) {
  TempDir d;
  index::PdfIndex idx(d / "pdf_index.db");
  auto empty = idx.stats();
  EXPECT_EQ(empty.files, 0);
  EXPECT_EQ(empty.pages, 0);
  EXPECT_FALSE(empty.errors);
  // The rows cover the three states of the error column: NULL is no error, the empty and the
  // filled text are, hence 2 of 3.
  idx.connect().exec(
      "INSERT INTO files(path, page_count, error) VALUES('/a', 3, NULL), ('/b', 0, ''), ('/c', 0, 'kaputt')");
  auto s = idx.stats();
  EXPECT_EQ(s.files, 3);
  EXPECT_EQ(s.pages, 3);
  EXPECT_EQ(s.errors, 2);  // an empty error text counts
}

TEST(Store, MarkingRootsMatchesLiterally) {
  TempDir d;
  index::PdfIndex idx(d / "pdf_index.db");
  // Stored as an indexing run stores them: absolute in the platform's form.
  auto at = [](const char* p) { return index::absolute_normalized(platform::u8path(p)); };
  // The neighbours share the beginning of a root without lying below it. As a LIKE pattern, 50%_x
  // would also match 50ab_x, with % taking "ab" and _ the underscore, so the f.pdf row shows that
  // the root is compared literally.
  for (const char* p : {"/d/Daten/a.pdf", "/d/Daten/Archiv/b.pdf", "/d/Daten2/c.pdf", "/d/Daten.pdf", "/d/50%_x/e.pdf",
                        "/d/50ab_x/f.pdf", "/d/daten/g.pdf"})
    idx.connect().prepare("INSERT INTO files(path) VALUES (?)").bind(1, at(p)).run();
  auto states = [&] {
    std::map<std::string, std::string> m;
    auto c = idx.connect();
    auto st = c.prepare("SELECT path, availability FROM files");
    while (st.step()) m[st.text(0)] = st.text(1);
    return m;
  };
  idx.mark_root_offline("/d/Daten");
  auto m = states();
  EXPECT_EQ(m[at("/d/Daten/a.pdf")], "offline");
  EXPECT_EQ(m[at("/d/Daten/Archiv/b.pdf")], "offline");
  EXPECT_EQ(m[at("/d/Daten2/c.pdf")], "online");
  EXPECT_EQ(m[at("/d/Daten.pdf")], "online");
  // The same folder on Windows, another one on Linux.
  EXPECT_EQ(m[at("/d/daten/g.pdf")], index::kWindowsPaths ? "offline" : "online");
  // The root is given with a trailing slash here and without one above; both forms must find the
  // rows below it.
  idx.mark_root_offline("/d/50%_x/");
  m = states();
  EXPECT_EQ(m[at("/d/50%_x/e.pdf")], "offline");
  EXPECT_EQ(m[at("/d/50ab_x/f.pdf")], "online");
  idx.mark_root_online("/d/Daten");
  EXPECT_EQ(states()[at("/d/Daten/a.pdf")], "online");
  idx.mark_root_offline("/nirgends");  // no rows: no error
}
