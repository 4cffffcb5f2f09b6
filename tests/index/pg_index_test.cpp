// The team index against a real PostgreSQL server: the same files indexed into the
// SQLite file and into PostgreSQL by the one indexing pass give the same hits in the
// same order, with the same snippets and the same "more" flag.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "index/paths.h"
#include "index/pg/pg_index.h"
#include "index/pg/pg_run_lock.h"
#include "index/pg/pg_text.h"
#include "platform/access.h"
#include "platform/u8path.h"
#include "tests/support/indexed_root.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/pg_server.h"
#include "util/text.h"
#include "util/timefmt.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

// libpq reads these from the environment where the connection string is silent.
void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
#endif
}

void set_mtime_ns(const fs::path& p, int64_t ns) {
  using namespace std::chrono;
  fs::last_write_time(p, file_clock::from_sys(sys_time<nanoseconds>(nanoseconds(ns))));
}

struct Case {
  std::string query;
  std::string folder;  // relative to the root
  std::optional<index::SearchDate> from, to;
  int limit = 100, offset = 0;
  bool hits = true;  // the case is only worth comparing when it finds something
  bool variants = true;
};

class PgIndexTest : public testkit::IndexedRoot {
 protected:
  void SetUp() override {
    IndexedRoot::SetUp();
    pg_.emplace(db_.info());
  }
  void write(const std::string& rel, const std::vector<std::string>& pages) {
    fs::create_directories((root_ / platform::u8path(rel)).parent_path());
    testkit::write_text_pdf(root_ / platform::u8path(rel), pages);
  }
  void index_both() {
    const auto a = idx().index_folder(root_, nullptr, full_run());
    const auto b = pg_->index_folder(root_, nullptr, full_run());
    EXPECT_EQ(a.indexed, b.indexed);
    EXPECT_EQ(a.deleted, b.deleted);
    EXPECT_EQ(a.skipped, b.skipped);
  }
  void compare(const Case& c) {
    SCOPED_TRACE("query: " + c.query + " folder: " + c.folder);
    const std::string folder = c.folder.empty() ? "" : platform::u8text(root_ / platform::u8path(c.folder));
    index::SearchOptions how;
    how.spelling_variants = c.variants;
    auto [want, want_more] = idx().search(c.query, folder, c.from, c.to, c.limit, c.offset, how);
    auto [got, got_more] = pg_->search(c.query, folder, c.from, c.to, c.limit, c.offset, how);
    EXPECT_EQ(!want.empty(), c.hits);
    EXPECT_EQ(got_more, want_more);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].path, want[i].path) << i;
      EXPECT_EQ(got[i].page_number, want[i].page_number) << i;
      EXPECT_EQ(got[i].hit, want[i].hit) << i;
      EXPECT_EQ(got[i].modified_ns, want[i].modified_ns) << i;
      EXPECT_EQ(got[i].availability, want[i].availability) << i;
    }
  }

  testkit::PgDatabase db_;
  std::optional<index::PgIndex> pg_;
};

TEST_F(PgIndexTest, SameHitsInSameOrderAsTheLocalIndex) {
  write("Rechnungen/2024/rechnung-2024-03.pdf",
        {"Die Rechnungen vom 2024-03 liegen bei", "Herr Müller wohnt in der Hauptstraße 5", ""});
  write("Rechnungen2/nachbar.pdf", {"Rechnungen im Nachbarordner, Mueller und Köln"});
  write("Büro/Café Menü.pdf", {"Crème brûlée und Kaffee", "Die Strasse ist naïve gebaut"});
  write("Archiv/alt.pdf", {"Koeln am Rhein, Straße der Einheit"});
  write("Archiv/neu.pdf", {"Ærø und Æsop; E-Mail an info@example.com, Version 3.14"});
  std::vector<std::string> many;
  for (int i = 1; i <= 130; ++i) many.push_back("gemeinsam auf Seite " + std::to_string(i));
  write("viel/gross.pdf", many);
  // 05.03.2024 23:59 and 06.03.2024 00:00, local time.
  const int64_t day = timefmt::local_midnight_ns(2024, 3, 6);
  set_mtime_ns(root_ / "Archiv/alt.pdf", day - int64_t{60} * 1000000000);
  set_mtime_ns(root_ / "Archiv/neu.pdf", day);
  index_both();

  const index::SearchDate d5{2024, 3, 5};
  const std::vector<Case> cases = {
      {"rech 2024"},
      {"Muller"},
      {"MÜLL"},
      {"mueller"},
      {"strasse"},
      {"straße"},
      {"hauptstr"},
      {"creme brulee"},
      {"café menü"},
      {"koeln"},
      {"köln rhein"},
      {"2024-03"},
      {"rechnung-2024"},
      {"info@example"},
      {"3.14"},
      {"email", "", {}, {}, 100, 0, false},
      {"pdf"},
      {"rechnungen", "Rechnungen"},
      {"rechnungen", "rechnungen", {}, {}, 100, 0, kx::index::kWindowsPaths},
      {"pdf", "Archiv", d5, d5},
      {"pdf", "", {}, d5},
      {"pdf", "", index::SearchDate{2024, 3, 6}, {}},
      {"gemeinsam"},
      {"gemeinsam", "", {}, {}, 100, 100},
      {"gemeinsam", "", {}, {}, 30, 90},
      {"gemein seite"},
      {"nichtda", "", {}, {}, 100, 0, false},
      {"\"", "", {}, {}, 100, 0, false},
      {"x\"y OR", "", {}, {}, 100, 0, false},
      {"-", "", {}, {}, 100, 0, false},
      {"muller koln", "", {}, {}, 100, 0, false, false},
      {"Muller", "", {}, {}, 100, 0, true, false},
      // The query language: phrases, either-or, exclusion and nearness find the same
      // pages in both, whatever is typed.
      {"\"herr mueller\""},
      {"\"herr müll\""},
      {"\"müller herr\"", "", {}, {}, 100, 0, false},
      {"\"rechnungen im\" köln"},
      {"\"rechnung-2024 03\""},
      {"mueller -köln"},
      {"mueller NICHT koeln"},
      {"mueller -\"und köln\""},
      {"köln ODER crème"},
      {"koeln | creme -rhein"},
      {"(köln OR kaffee) (rhein ODER brûlée)"},
      {"müller NAHE/3 hauptstr"},
      {"müller NAHE/2 hauptstr", "", {}, {}, 100, 0, false},
      {"hauptstraße NEAR/4 herr"},
      {"hauptstraße NEAR/3 herr", "", {}, {}, 100, 0, false},
      {"\"herr müller\" NAHE/3 hauptstraße"},
      {"gemeinsam NAHE seite"},
      {"\"gemeinsam auf", "", {}, {}, 100, 0, true},
      {"(köln", "", {}, {}, 100, 0, true},
      {"ODER köln ODER"},
      {"köln oder", "", {}, {}, 100, 0, false},
      {"-köln", "", {}, {}, 100, 0, false},
      {"gemeinsam -seite", "", {}, {}, 100, 0, false},
      {"gemeinsam -rhein", "", {}, {}, 30, 60},
      {"\"hauptstrasse 5\""},
      {"\"MÜLLER wohnt\""},
      {"mueller NAHE/4 strasse", "", {}, {}, 100, 0, false},  // "Hauptstraße" does not begin so
      {"mueller NAHE/4 hauptstrasse"},
      {"köln|crème"},
      {"köln OR crème NOT kaffee"},
      {"((köln))"},
      {"köln)"},
      {"rech* NICHT 2024"},
      {"einheit NEAR/0 der"},
      {"einheit NEAR/0 straße", "", {}, {}, 100, 0, false},
      {"einheit NEAR/1 straße"},
      {"-\"\" köln"},
      {"(mueller ODER koeln) (rechnungen ODER rhein) -hauptstr"},
      {"info@example NAHE/3 version"},
      {"\"e-mail an\""},
      {"köln -(-rhein -kaffee)"},
      {"mueller -(köln -rhein)"},
  };
  EXPECT_GE(cases.size(), 60u);
  for (const Case& c : cases) compare(c);
  // With the planner's statistics the team index walks its pages in their order where it
  // expects many matches, and a folder's search only the stretch of its pages: the same
  // hits in the same order.
  pg::Connection(db_.info()).exec("ANALYZE pages");
  for (const Case& c : cases) compare(c);
  // The one known difference: unaccent writes ß as ss, so without spelling variants the
  // team index still finds Straße for strasse, where the local index does not.
  index::SearchOptions plain;
  plain.spelling_variants = false;
  EXPECT_EQ(pg_->search("hauptstrasse", "", {}, {}, 100, 0, plain).first.size(), 1u);

  // A changed file is written again and moves behind all others in both indexes; a
  // vanished one leaves both.
  write("Archiv/alt.pdf", {"Koeln, neu geschrieben"});
  ASSERT_TRUE(fs::remove(root_ / platform::u8path("Büro/Café Menü.pdf")));
  index_both();
  for (const Case& c : {Case{"pdf"}, Case{"koeln"}, Case{"creme", "", {}, {}, 100, 0, false}}) compare(c);
  EXPECT_EQ(pg_->stats().files, idx().stats().files);
  EXPECT_EQ(pg_->stats().pages, idx().stats().pages);
}

TEST_F(PgIndexTest, BestHitsFirstAndNewestFirstInBothIndexes) {
  write("a/alt.pdf", {"Einrichten: der Drucker braucht Treiber und Papier"});
  write("a/inhalt.pdf", {"Inhalt: Einleitung 1, Drucker 3, Scanner 5, Netzwerk 7, Anhang 9, Stichwörter 11"});
  write("a/Drucker Handbuch.pdf", {"Drucker aufstellen, Drucker anschließen, Drucker einrichten"});
  set_mtime_ns(root_ / "a/alt.pdf", int64_t{1000} * 1000000000);
  set_mtime_ns(root_ / "a/inhalt.pdf", int64_t{3000} * 1000000000);
  set_mtime_ns(root_ / "a/Drucker Handbuch.pdf", int64_t{2000} * 1000000000);
  index_both();
  auto names = [](index::Backend& b, index::SearchOrder o) {
    index::SearchOptions how;
    how.order = o;
    std::vector<std::string> out;
    for (const auto& h : b.search("drucker", "", {}, {}, 100, 0, how).first) out.push_back(h.filename);
    return out;
  };
  using N = std::vector<std::string>;
  for (index::Backend* b : {static_cast<index::Backend*>(&idx()), static_cast<index::Backend*>(&*pg_)}) {
    SCOPED_TRACE(b->describe());
    EXPECT_EQ(names(*b, index::SearchOrder::Relevance).at(0), "Drucker Handbuch.pdf");
    EXPECT_EQ(names(*b, index::SearchOrder::Date), (N{"inhalt.pdf", "Drucker Handbuch.pdf", "alt.pdf"}));
  }
}

TEST_F(PgIndexTest, GermanWordFormsAreTheSameInBothIndexes) {
  write("a.pdf", {"Der Vertrag gilt ab heute", "Laut den Verträgen von 2020"});
  write("b.pdf", {"Ein schöner Tag", "Die Kündigung kam", "Zwei Verträge liegen bei"});
  write("c.pdf", {"Straßen und Strassen, Häuser"});
  index_both();
  const std::vector<Case> cases = {
      {"Verträge"}, {"vertraege"}, {"schönen"}, {"Kündigungen"}, {"Tage"}, {"Verträge -heute"},
      {"Verträge ODER schönen"}, {"Straße"}, {"haus"}, {"Häusern"}, {"\"zwei vertragen\"", "", {}, {}, 100, 0, false},
  };
  for (const Case& c : cases) compare(c);
  // The form as typed first in both, then its other forms.
  for (index::Backend* b : {static_cast<index::Backend*>(&idx()), static_cast<index::Backend*>(&*pg_)}) {
    SCOPED_TRACE(b->describe());
    index::SearchOptions how;
    how.order = index::SearchOrder::Relevance;
    const auto ranked = b->search("Verträge", "", {}, {}, 100, 0, how).first;
    ASSERT_EQ(ranked.size(), 3u);
    EXPECT_EQ(ranked[2].filename + ":" + std::to_string(ranked[2].page_number), "a.pdf:1");
  }

  // A team index of an earlier version has no list of words: the next run makes it from
  // the stored pages, without reading a file again.
  {
    pg::Connection c = pg_->connect();
    c.exec("DELETE FROM word_list");
    c.exec("DELETE FROM search_meta WHERE key LIKE 'word_list%'");
  }
  EXPECT_EQ(pg_->search("Kündigungen").first.size(), 0u);
  // One older still made no such table: its desktops find the words as typed.
  pg::Connection(db_.info()).exec("ALTER TABLE word_list RENAME TO word_list_away");
  {
    index::PgIndex before_the_list(db_.info());
    EXPECT_EQ(before_the_list.search("Verträge").first.size(), 2u);  // "Verträge", "Verträgen"
  }
  pg::Connection(db_.info()).exec("ALTER TABLE word_list_away RENAME TO word_list");
  EXPECT_EQ(pg_->index_folder(root_, nullptr, full_run()).indexed, 0);
  for (const Case& c : cases) compare(c);
}

// TeX documents set in fonts without umlauts draw the diaeresis as a glyph of its own
// before the letter; the text layer then reads "h¨ochster".
TEST_F(PgIndexTest, AccentsDrawnApartAreJoinedInNewPagesAndInPagesStoredBefore) {
  write("tex.pdf", {"Der h\u00A8ochster Stand, gr\u00A8o\u00DFer als zuvor"});
  index_both();
  for (index::Backend* b : {static_cast<index::Backend*>(&idx()), static_cast<index::Backend*>(&*pg_)}) {
    SCOPED_TRACE(b->describe());
    const auto hits = b->search("höchster größer").first;
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].hit, "Der [höchster] Stand, [größer] als zuvor");
  }
  // Pages an earlier version stored with the marks apart: the next run joins them from
  // the stored text, without reading the file again.
  const std::string old_path = index::absolute_normalized(root_ / "alt-gespeichert.pdf");
  auto store_raw = [&](index::RunStore& store) {
    index::FileRow row;
    row.path = old_path;
    row.filename = "alt-gespeichert.pdf";
    row.now = "2020-01-01T00:00:00";
    row.page_count = 1;
    // Readable as any file of the folder is, for the team index's trimming.
    row.access = platform::AccessReader().descriptor(root_ / "tex.pdf");
    index::StoreTransaction tx(store);
    store.add_pages(store.write_file_row(row, std::nullopt), row, {{1, "Die sch\u00A8onsten Gr\u00A8u\u00DFe"}});
    tx.commit();
    store.flush();
  };
  {
    auto c = idx().connect();
    store_raw(*index::make_sqlite_store(c));
    c.exec("DELETE FROM search_meta WHERE key LIKE 'accents_joined%'");
  }
  {
    pg::Connection c = pg_->connect();
    store_raw(*index::make_pg_store(c));
    c.exec("DELETE FROM search_meta WHERE key LIKE 'accents_joined%'");
  }
  for (index::Backend* b : {static_cast<index::Backend*>(&idx()), static_cast<index::Backend*>(&*pg_)})
    EXPECT_TRUE(b->search("schönsten").first.empty()) << b->describe();
  // The run's pass over the folder would remove the row of the vanished file: it goes
  // over an empty folder of its own.
  const fs::path other = root_.parent_path() / "leer";
  fs::create_directories(other);
  idx().index_folder(other, nullptr, full_run());
  pg_->index_folder(other, nullptr, full_run());
  for (index::Backend* b : {static_cast<index::Backend*>(&idx()), static_cast<index::Backend*>(&*pg_)}) {
    SCOPED_TRACE(b->describe());
    const auto hits = b->search("schönsten grüße").first;
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].hit, "Die [schönsten] [Grüße]");
  }
}

#ifndef _WIN32
// Linux file names are bytes; Windows names are always Unicode.
TEST_F(PgIndexTest, AFileNameThatIsNotUtf8IsSkippedAndTheRunGoesOn) {
  write("a.pdf", {"Gehalt erste Datei"});
  testkit::write_text_pdf(root_ / std::string("b-\xff\xfe.pdf"), {"Gehalt kaputter Name"});
  write("c.pdf", {"Gehalt dritte Datei"});
  const auto r = pg_->index_folder(root_, nullptr, full_run());
  EXPECT_EQ(r.indexed, 2);
  EXPECT_EQ(r.failed, 1);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(pg_->search("gehalt").first.size(), 2u);
  // The next run does not read it again for nothing, nor stops at it.
  const auto again = pg_->index_folder(root_, nullptr, full_run());
  EXPECT_EQ(again.indexed, 0);
  EXPECT_EQ(again.skipped, 2);
}
#endif

// A new file goes to the server without the run waiting for it: the server's refusal
// arrives while the run is at the next file, or at the run's end for the last one.
TEST_F(PgIndexTest, AFileTheServerRefusesLateIsRecordedAsFailedAndTheRunGoesOn) {
  pg_->create_schema();
  pg::Connection c = pg_->connect();
  c.exec(
      "CREATE FUNCTION kx_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
      " IF NEW.content LIKE '%Sperrvermerk%' THEN RAISE EXCEPTION 'Seite gesperrt'; END IF; RETURN NEW; END $$");
  c.exec("CREATE TRIGGER kx_refuse BEFORE INSERT ON pages FOR EACH ROW EXECUTE FUNCTION kx_refuse()");
  write("a.pdf", {"Vertrag eins"});
  write("b.pdf", {"Vertrag zwei", "Sperrvermerk"});
  write("c.pdf", {"Vertrag drei"});
  write("d.pdf", {"Vertrag vier Sperrvermerk"});
  auto r = pg_->index_folder(root_, nullptr, full_run());
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.indexed, 2);
  EXPECT_EQ(r.failed, 2);
  EXPECT_EQ(pg_->search("vertrag").first.size(), 2u);
  pg::Result rows = c.exec("SELECT filename, page_count, error FROM files ORDER BY filename");
  ASSERT_EQ(rows.rows(), 4);
  for (int i : {1, 3}) {
    EXPECT_EQ(rows.int64(i, 1), 0) << rows.text(i, 0);
    EXPECT_NE(rows.text_or_null(i, 2).value_or("").find("Seite gesperrt"), std::string::npos) << rows.text(i, 0);
  }
  EXPECT_EQ(c.exec("SELECT count(*) FROM pages p JOIN files f ON f.id = p.file_id WHERE f.error IS NOT NULL").int64(0, 0),
            0);
  // The next run tries them again and keeps them once the server takes them.
  c.exec("DROP TRIGGER kx_refuse ON pages");
  r = pg_->index_folder(root_, nullptr, full_run());
  EXPECT_EQ(r.indexed, 2);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(pg_->search("vertrag").first.size(), 4u);
  EXPECT_EQ(pg_->search("sperrvermerk").first.size(), 2u);
}

// Common words are found quicker by walking the pages in order, rare ones by the GIN
// index: a word the statistics do not know must never be walked for, even when rows were
// added since they were taken (the planner then guesses more matches).
TEST_F(PgIndexTest, OnlyWordsTheStatisticsCallCommonAreWalkedFor) {
  pg_->create_schema();
  pg::Connection c = pg_->connect();
  c.exec("INSERT INTO files(path, filename) VALUES('/a/b.pdf', 'b.pdf')");
  auto add = [&](int from, int to) {
    c.exec(
        "INSERT INTO pages(file_id, page_number, content, words) SELECT f.id, n, 'Rechnung', to_tsvector('kx_fold',"
        " 'rechnung wort' || (n % 120)) FROM files f, generate_series($1::int, $2::int) n",
        {pg::p(from), pg::p(to)});
  };
  // 120 words on one page in 120 each: the statistics list them all (as for real text,
  // a hundred and more), so a word they do not list gets the planner's default guess.
  add(1, 4000);
  c.exec("ANALYZE pages");
  add(4001, 8000);
  // The planner's count of rows, grown with the table since ANALYZE as its estimates are.
  const double pages = nlohmann::json::parse(c.exec("EXPLAIN (FORMAT JSON) SELECT 1 FROM pages").text(0, 0))
                           .at(0).at("Plan").at("Plan Rows").get<double>();
  struct Walk {
    std::string match;
    std::vector<std::string> bounds;
    bool walked;
  };
  const std::vector<Walk> cases = {
      {"'rechnung'", {"'rechnung'"}, true},
      {"'rechnung' & 'wort7'", {"'rechnung'", "'wort7'"}, true},
      {"'xylophonstimmung'", {"'xylophonstimmung'"}, false},
      {"'rechnung' & 'xylophonstimmung'", {"'rechnung'", "'xylophonstimmung'"}, false},
      // A typed word: its beginning or any of its forms, each guessed on its own.
      {"('rechnung':* | 'rechnungen')", {"('rechnung':* | 'rechnungen')"}, true},
      {"('xylophon':* | 'xylophone' | 'xylophons')", {"('xylophon':* | 'xylophone' | 'xylophons')"}, false},
  };
  for (const auto& w : cases)
    for (int64_t wanted : {11, 101}) {
      EXPECT_EQ(index::PgIndex::walk_is_quicker(c, w.match, w.bounds, pages, 1.0, wanted), w.walked)
          << w.match << " " << wanted;
    }
}

TEST_F(PgIndexTest, AServiceCycleRewritesOnlyRowsWhoseStateChanges) {
  write("a.pdf", {"eins"});
  write("b/c.pdf", {"zwei"});
  pg_->index_folder(root_, nullptr, full_run());
  pg::Connection c = pg_->connect();
  auto versions = [&] { return c.exec("SELECT string_agg(xmin::text, ',' ORDER BY id) FROM files").text(0, 0); };
  auto offline = [&] { return pg_->coverage({platform::u8text(root_)}).at(0).offline; };
  const std::string written = versions();
  pg_->mark_root_online(root_);
  pg_->mark_root_online(root_);
  EXPECT_EQ(versions(), written);
  EXPECT_FALSE(offline());
  // Offline twice in a row stays offline, though the rows are written only once.
  for (int i = 0; i < 2; ++i) {
    pg_->mark_root_offline(root_);
    EXPECT_TRUE(offline()) << i;
    EXPECT_EQ(pg_->search("eins").first.at(0).availability, "offline");
  }
  const std::string marked = versions();
  EXPECT_NE(marked, written);
  pg_->mark_root_online(root_);
  EXPECT_FALSE(offline());
  EXPECT_EQ(pg_->search("eins").first.at(0).availability, "online");
  const std::string back = versions();
  pg_->mark_root_online(root_);
  EXPECT_EQ(versions(), back);
  EXPECT_FALSE(pg_->coverage({platform::u8text(root_)}).at(0).last_checked_at.empty());
}

TEST_F(PgIndexTest, SearchesKeepTheirConnectionAndGetPastItsLoss) {
  write("a.pdf", {"Mahnung erste Stufe"});
  write("b.pdf", {"Mahnungen zweite Stufe"});
  pg_->index_folder(root_, nullptr, full_run());
  pg::Connection admin = pg_->connect();
  auto others = [&] {
    return admin
        .exec("SELECT COALESCE(string_agg(pid::text, ','), '') FROM pg_stat_activity"
              " WHERE datname = current_database() AND pid <> pg_backend_pid()")
        .text(0, 0);
  };
  // The run's connections are closed; their server processes end a moment later.
  auto none_left = [&] {
    for (int i = 0; i < 500 && !others().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return others().empty();
  };
  ASSERT_TRUE(none_left());
  const size_t found = pg_->search("mahnung").first.size();
  ASSERT_EQ(found, 2u);
  const std::string kept = others();
  ASSERT_FALSE(kept.empty());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pg_->search("stufe").first.size(), 2u);
  pg_->stats();
  EXPECT_EQ(others(), kept) << "every search should have used the one kept connection";

  // The server drops it (a restart, an idle time-out): the next search connects anew.
  admin.exec("SELECT pg_terminate_backend(" + kept + ")");
  ASSERT_TRUE(none_left());
  EXPECT_EQ(pg_->search("mahnung").first.size(), found);
  EXPECT_NE(others(), "");
  EXPECT_NE(others(), kept);

  // A fault of the question itself is not hidden by trying again.
  admin.exec("ALTER TABLE pages RENAME TO pages_away");
  EXPECT_THROW(pg_->search("mahnung"), pg::PgError);
  admin.exec("ALTER TABLE pages_away RENAME TO pages");
  EXPECT_EQ(pg_->search("mahnung").first.size(), found);
}

TEST_F(PgIndexTest, ARunLeavesNoWordsPendingForTheSearches) {
  // A GIN index takes new words into a list that every search reads through, until
  // someone sorts them in; the run does so beside its writing and once at its end.
  for (int i = 0; i < 12; ++i) write("f" + std::to_string(i) + ".pdf", {"Seite mit Wort" + std::to_string(i)});
  pg_->index_folder(root_, nullptr, full_run());
  pg::Connection admin = pg_->connect();
  admin.exec("CREATE EXTENSION IF NOT EXISTS pgstattuple");
  EXPECT_EQ(admin.exec("SELECT pending_tuples FROM pgstatginindex('pages_words')").int64(0, 0), 0);
  EXPECT_GT(admin.exec("SELECT count(*) FROM pages").int64(0, 0), 0);
  EXPECT_EQ(pg_->search("wort7").first.size(), 1u);
}

TEST(PgRunLockTest, TheLockAndItsHolderBelongToOneDatabase) {
  testkit::PgDatabase a, b;
  index::PgIndex(a.info()).create_schema();
  index::PgIndex(b.info()).create_schema();
  index::PgRunLock in_b(b.info(), "Dienst");
  ASSERT_TRUE(in_b.acquire());
  EXPECT_TRUE(in_b.held());
  EXPECT_FALSE(index::PgRunLock::current(a.info()));
  ASSERT_TRUE(index::PgRunLock::current(b.info()));
  EXPECT_EQ(index::PgRunLock::current(b.info())->owner, "Dienst");
  index::PgRunLock in_a(a.info(), "Kommandozeile");
  EXPECT_TRUE(in_a.acquire());
  // The server drops the holder's session: the holder learns it has lost the lock.
  pg::Connection admin(b.info());
  admin.exec("SELECT pg_terminate_backend(session_pid) FROM run_holder");
  EXPECT_FALSE(in_b.held());
  EXPECT_FALSE(index::PgRunLock::current(b.info()));
  EXPECT_TRUE(in_a.held());
}

#ifndef _WIN32
// Files of several colleagues, indexed by a service that reads them all, searched by
// each of them in a process of their own: only what they may open comes back.
TEST(PgAccess, EachColleagueFindsOnlyWhatTheyMayRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  constexpr uid_t kAnna = 64101, kBernd = 64102;
  constexpr gid_t kVorstand = 64200;
  testkit::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const fs::path root = dir / "Ablage";
  auto file = [&](const std::string& rel, const std::string& text, uid_t owner, gid_t group, mode_t mode) {
    const fs::path p = root / platform::u8path(rel);
    testkit::write_text_pdf(p, {text});
    ASSERT_EQ(::chown(p.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  file("Personal/gehalt-anna.pdf", "Gehalt Anna", kAnna, kAnna, 0600);
  file("Personal/gehalt-bernd.pdf", "Gehalt Bernd", kBernd, kBernd, 0640);
  file("Allgemein/gehalt-tabelle.pdf", "Gehalt Tabelle für alle", 0, 0, 0644);
  // Readable by everyone, but in a folder only the board may enter.
  file("Vorstand/gehalt-vorstand.pdf", "Gehalt Vorstand", 0, 0, 0644);
  ASSERT_EQ(::chown((root / "Vorstand").c_str(), 0, kVorstand), 0);
  ASSERT_EQ(::chmod((root / "Vorstand").c_str(), 0750), 0);
  for (const char* d : {"Personal", "Allgemein"}) ::chmod((root / d).c_str(), 0755);
  ::chmod(root.c_str(), 0755);

  testkit::PgDatabase db;
  index::PgIndex service(db.info());
  index::IndexOptions o;
  o.ocr = false;
  o.batch_limit = o.scan_limit = 0;
  ASSERT_EQ(service.index_folder(root, nullptr, o).indexed, 4);

  // The hits of "gehalt" as a user sees them, in pages of two: file names, snippets
  // and whether more follow, from a child process with that user's ids.
  auto hits_as = [&](uid_t uid, gid_t gid, std::vector<gid_t> groups) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(out[0]);
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
      std::string report;
      try {
        index::PgIndex desk(db.info());
        for (int offset = 0;; offset += 2) {
          auto [hits, more] = desk.search("gehalt", "", {}, {}, 2, offset);
          for (const auto& h : hits) report += h.filename + "|" + h.hit + "\n";
          if (!more) break;
        }
      } catch (const std::exception& e) {
        report = std::string("Fehler: ") + e.what();
      }
      ssize_t ignored = ::write(out[1], report.data(), report.size());
      (void)ignored;
      ::_exit(0);
    }
    ::close(out[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::set<std::string> names;
    for (size_t at = 0, nl; (nl = report.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = report.substr(at, nl - at);
      names.insert(line.substr(0, line.find('|')));
      // The snippet is of the file named beside it, never of another.
      const std::string who = line.substr(line.find('-') + 1, line.find('.') - line.find('-') - 1);
      EXPECT_NE(text::casefold(line.substr(line.find('|'))).find(who), std::string::npos) << line;
    }
    EXPECT_EQ(report.rfind("Fehler", 0), std::string::npos) << report;
    return names;
  };
  using Names = std::set<std::string>;
  EXPECT_EQ(hits_as(kAnna, kAnna, {kAnna, kVorstand}),
            (Names{"gehalt-anna.pdf", "gehalt-tabelle.pdf", "gehalt-vorstand.pdf"}));
  EXPECT_EQ(hits_as(kBernd, kBernd, {kBernd}), (Names{"gehalt-bernd.pdf", "gehalt-tabelle.pdf"}));
  // Anyone else: only what all may read.
  EXPECT_EQ(hits_as(64999, 64999, {}), (Names{"gehalt-tabelle.pdf"}));

  // Rights change without the file's time or size: the next run sees it and reads
  // nothing again.
  ASSERT_EQ(::chmod((root / "Personal/gehalt-bernd.pdf").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((root / "Allgemein/gehalt-tabelle.pdf").c_str(), 0600), 0);
  const auto again = service.index_folder(root, nullptr, o);
  EXPECT_EQ(again.indexed, 0);
  EXPECT_EQ(hits_as(64999, 64999, {}), (Names{"gehalt-bernd.pdf"}));
}
#endif

TEST(PgText, WordsAreCutLikeTheLocalWordIndex) {
  EXPECT_EQ(index::fts_words("Die RECHNUNG-2024/03 für Müller@x.de ½"),
            (std::vector<std::string>{"die", "rechnung", "2024", "03", "für", "müller", "x", "de", "½"}));
  EXPECT_EQ(index::ts_match({"-"}, true), "");
  EXPECT_EQ(index::ts_match({"ab", "-"}, true), "");
}

TEST(PgConnect, ErrorsAreGermanAndNeverShowThePassword) {
  struct Bad {
    std::string dsn, password, expect;
  };
  const std::vector<Bad> cases = {
      {"host=127.0.0.1 port=1 password=Geheim99 connect_timeout=2", "", "Keine Verbindung"},
      {"host=127.0.0.1 port=1 connect_timeout=2", "Geheim99", "Keine Verbindung"},
      {"postgresql://kx:Geheim99@127.0.0.1:1/x?connect_timeout=2", "", "Keine Verbindung"},
      {"host=127.0.0.1 pasword=Geheim99", "", "ungültig"},
      {"host='unterminated password=Geheim99", "", "ungültig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    try {
      index::PgIndex idx({c.dsn, c.password});
      ADD_FAILURE() << "connected";
    } catch (const pg::PgError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("Geheim99"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(pg::mask_secrets("password = 'a b\\'c' host=x"), "password = *** host=x");
  EXPECT_EQ(pg::mask_secrets("postgres://u:pw@h/db"), "postgres://u:***@h/db");
  auto [rest, password] = pg::split_password("host=h password='a b' dbname=d");
  EXPECT_EQ(password, "a b");
  EXPECT_EQ(rest.find("a b"), std::string::npos);
  EXPECT_NE(rest.find("dbname='d'"), std::string::npos);
}

TEST(PgConnect, AServerElsewhereIsOnlyReachedOverACheckedConnection) {
  for (const char* v : {"PGHOST", "PGHOSTADDR", "PGSSLMODE"}) set_env(v, nullptr);
  const struct {
    const char* dsn;
    bool allowed;
  } cases[] = {
      {"dbname=kx", true},  // the local socket
      {"host=/var/run/postgresql dbname=kx", true},
      {"host=localhost dbname=kx", true},
      {"host=127.0.0.1 port=5433", true},
      {"host=::1", true},
      {"host=db.firma.local dbname=kx", false},
      {"host=db.firma.local sslmode=require", false},
      {"host=db.firma.local sslmode=verify-ca", true},
      {"host=db.firma.local sslmode=verify-full", true},
      {"host=10.0.0.5 sslmode=prefer", false},
      {"host=127.0.0.1.example.com", false},
      {"host=localhost hostaddr=10.0.0.5", false},  // the address is where it goes
      {"host=db.firma.local hostaddr=127.0.0.1", true},
      {"host=localhost,db.firma.local", false},
      {"postgresql://kx@10.1.2.3/kx", false},
      {"postgresql://kx@10.1.2.3/kx?sslmode=verify-full", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    const auto why = pg::transport_problem(c.dsn);
    EXPECT_EQ(!why.has_value(), c.allowed);
    if (why) {
      EXPECT_NE(why->find("liegt nicht auf diesem Rechner"), std::string::npos) << *why;
      EXPECT_NE(why->find("sslmode=verify-full"), std::string::npos) << *why;
    }
  }
  // The environment counts where the string is silent, as it does for libpq.
  set_env("PGHOST", "db.firma.local");
  EXPECT_TRUE(pg::transport_problem("dbname=kx"));
  set_env("PGSSLMODE", "verify-full");
  EXPECT_FALSE(pg::transport_problem("dbname=kx"));
  for (const char* v : {"PGHOST", "PGSSLMODE"}) set_env(v, nullptr);
  // Refused before anything goes over the network.
  try {
    pg::Connection c({"host=db.firma.invalid dbname=kx connect_timeout=1", ""});
    ADD_FAILURE() << "connected without a checked connection";
  } catch (const pg::PgError& e) {
    EXPECT_NE(std::string(e.what()).find("„db.firma.invalid“ liegt nicht auf diesem Rechner"), std::string::npos)
        << e.what();
  }
}

TEST(PgConnect, EncryptsWhenAskedAndChecksTheServersCertificate) {
  // The test server offers TLS with a certificate for 127.0.0.1 (scripts/pg-test-server).
  const std::string tls = " sslmode=verify-full sslrootcert=" KX_PG_STATE_DIR "/root.crt";
  pg::Connection c({testkit::pg_server_dsn() + tls, ""});
  pg::Result r = c.exec("SELECT ssl::text, version FROM pg_stat_ssl WHERE pid = pg_backend_pid()");
  ASSERT_EQ(r.rows(), 1);
  EXPECT_EQ(r.text(0, 0), "true");
  EXPECT_TRUE(r.text(0, 1) == "TLSv1.2" || r.text(0, 1) == "TLSv1.3") << r.text(0, 1);
  // The same server under a name its certificate does not carry is refused.
  try {
    pg::Connection wrong({testkit::pg_server_dsn() + " hostaddr=127.0.0.1 host=falsch.example" + tls, ""});
    ADD_FAILURE() << "connected to a server whose certificate names another host";
  } catch (const pg::PgError& e) {
    EXPECT_NE(std::string(e.what()).find("does not match host name"), std::string::npos) << e.what();
  }
}

}  // namespace
