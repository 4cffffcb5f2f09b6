// The team index against a real PostgreSQL server: the same files indexed into the
// SQLite file and into PostgreSQL by the one indexing pass give the same hits in the
// same order, with the same snippets and the same "more" flag.
#include <gtest/gtest.h>

#include <chrono>

#include "index/paths.h"
#include "index/pg/pg_index.h"
#include "index/pg/pg_text.h"
#include "platform/u8path.h"
#include "tests/support/indexed_root.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/pg_server.h"
#include "util/timefmt.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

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
  };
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
