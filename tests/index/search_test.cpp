/*
 * Stores page rows directly in a temporary SQLite index and checks which pages a typed query
 * finds, in what order and with which words marked. The database tests share one path: the fixture
 * opens the index, add writes a file row and its page rows, and the search reads them back through
 * the same index object. The two Snippet tests need no database and call the cutting and marking
 * function directly, so a failure there points to the marks and not to the query.
 */
#include <gtest/gtest.h>

#include "index/paths.h"
#include "index/snippet.h"
#include "index/sqlite/fts_query.h"
#include "index/sqlite/pdf_index.h"
#include "platform/u8path.h"
#include "tests/support/temp_dir.h"
#include "util/timefmt.h"

using namespace kx;
using kx::testkit::TempDir;

namespace {

// gtest builds a new fixture object for each test, so rows added in one test cannot turn up as
// hits in another.
class Search : public ::testing::Test {
 protected:
  void SetUp() override { idx_.emplace(dir_ / "pdf_index.db"); }
  // Adds a file with its pages directly, as an indexing run would have written it.
  void add(const std::string& path, const std::vector<std::string>& pages, int64_t modified_ns = 0) {
    // No PDF is created on disk: the rows are all there is. The columns must therefore stay in
    // step with what the search reads from files and pdf_fts.
    auto c = idx_->connect();
    std::string filename = platform::u8text(platform::u8path(path).filename());
    c.prepare("INSERT INTO files(path, filename, modified_ns, size_bytes, page_count) VALUES(?, ?, ?, 1, ?)")
        .bind(1, path)
        .bind(2, filename)
        .bind(3, modified_ns)
        .bind(4, static_cast<int64_t>(pages.size()))
        .run();
    // Read before the page rows go in, because those are inserts on the same connection and could
    // replace the id that ties the pages to their file.
    int64_t id = c.last_insert_rowid();
    int n = 0;
    // Page numbers start at 1, and the name and path are repeated on each page row. That is why a
    // word found only in the file name hits all pages of the file.
    for (const auto& p : pages)
      c.prepare("INSERT INTO pdf_fts(file_id, page_number, filename, path, content) VALUES(?, ?, ?, ?, ?)")
          .bind(1, id)
          .bind(2, ++n)
          .bind(3, filename)
          .bind(4, path)
          .bind(5, p)
          .run();
  }
  // Gives one entry per page found, in the order of the hits, so a file with two matching pages
  // would be listed twice. The flag for further hits is dropped; tests that need it call search
  // themselves.
  std::vector<std::string> paths(const std::string& q, const std::string& folder = {},
                                 std::optional<index::SearchDate> from = std::nullopt,
                                 std::optional<index::SearchDate> to = std::nullopt) {
    std::vector<std::string> out;
    for (const auto& h : idx_->search(q, folder, from, to).first) out.push_back(h.path);
    return out;
  }
  // Declared before idx_ so that it is destroyed after it: the index is closed while its folder
  // still exists.
  TempDir dir_;
  std::optional<index::PdfIndex> idx_;
};

}  // namespace

TEST_F(Search, PrefixTermsMustAllMatchIgnoringCaseAndDiacritics) {
  add("/d/a.pdf", {"Die Rechnungen vom 2024-03 liegen bei"});
  add("/d/b.pdf", {"Nur Rechnungen hier"});
  add("/d/c.pdf", {"Herr Müller zahlt"});
  // Both words must be on the page: "rech" begins Rechnungen in both files, but only a.pdf also
  // has 2024, which counts as a word of its own in 2024-03.
  EXPECT_EQ(paths("rech 2024"), (std::vector<std::string>{"/d/a.pdf"}));
  EXPECT_EQ(paths("Muller"), (std::vector<std::string>{"/d/c.pdf"}));
  EXPECT_EQ(paths("MÜLL"), (std::vector<std::string>{"/d/c.pdf"}));
  // White space alone is no query: it gives an empty result without an error, not all pages.
  auto [hits, more] = idx_->search(" \t\n ");
  EXPECT_TRUE(hits.empty());
  EXPECT_FALSE(more);
}

TEST_F(Search, NameAndPathAreSearchedToo) {
  add("/d/Vertrag Mustermann.pdf", {"", "Seite zwei"});
  // Neither page text holds the word. Page 1 is empty, so its hit shows the marked name and path
  // instead; page 2 has text, so that text is shown, without a mark.
  auto [hits, more] = idx_->search("mustermann");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].page_number, 1);
  EXPECT_EQ(hits[0].hit, "Vertrag [Mustermann].pdf /d/Vertrag [Mustermann].pdf");
  EXPECT_EQ(hits[1].hit, "Seite zwei");
  EXPECT_EQ(hits[0].availability, "online");
}

TEST_F(Search, HostileQueriesAreLiteral) {
  add("/d/a.pdf", {"AND OR NOT NEAR content path : * - ( ) \"zitat\" ende"});
  // Each of these has a meaning in FTS5 syntax or leaves a quote or parenthesis open. Passed on
  // unquoted, many would be a syntax error or name a column, and search would throw.
  for (const char* q : {"\"", "\"\"\"", "(", ")", "*", ":", "-", "content:", "path:x", "AND", "OR", "NOT", "NEAR",
                        "NEAR(a b)", "a OR", "^x", "{content}", "'", "zitat\"", "\"zitat"}) {
    EXPECT_NO_THROW(idx_->search(q)) << q;
  }
  EXPECT_EQ(paths("near").size(), 1u);
  EXPECT_EQ(paths("zitat\"").size(), 1u);
  // Pasted text may carry a NUL byte; the expression must not end there.
  EXPECT_EQ(paths(std::string("ende\0", 5)).size(), 1u);
  // Also the name of a column of pdf_fts; here it must be found as an ordinary word of the page.
  EXPECT_EQ(paths("content").size(), 1u);
  EXPECT_TRUE(paths("content:").size() <= 1u);
}

TEST_F(Search, PagesOfHundredWithMoreFlagInWriteOrder) {
  // One page more than the default limit of 100. All texts are equal, so the page numbers checked
  // below rest on the write order alone.
  std::vector<std::string> pages(101, "seite treffer");
  add("/d/viel.pdf", pages);
  auto [first, more] = idx_->search("treffer");
  EXPECT_EQ(first.size(), 100u);
  EXPECT_TRUE(more);
  EXPECT_EQ(first[0].page_number, 1);
  EXPECT_EQ(first[99].page_number, 100);
  // The last two arguments are the limit and the number of hits to pass over: 101 hits less 100
  // leave page 101, and nothing follows it.
  auto [rest, more2] = idx_->search("treffer", "", std::nullopt, std::nullopt, 100, 100);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].page_number, 101);
  EXPECT_FALSE(more2);
}

TEST_F(Search, FolderFilterIsLiteral) {
  // Stored as an indexing run stores them: absolute in the platform's form.
  auto at = [](const char* p) { return index::absolute_normalized(platform::u8path(p)); };
  // Daten2 and Daten.pdf begin with the same letters as the folder Daten but lie outside it. Read
  // as a LIKE pattern, 50%_x would also match 50ab_x, with % standing for "ab".
  const std::vector<std::string> all = {at("/d/Daten/a.pdf"), at("/d/Daten/Archiv/b.pdf"), at("/d/Daten2/c.pdf"),
                                        at("/d/Daten.pdf"),   at("/d/50%_x/e.pdf"),        at("/d/50ab_x/f.pdf")};
  for (const auto& p : all) add(p, {"wort"});
  EXPECT_EQ(paths("wort", "/d/Daten"), (std::vector<std::string>{all[0], all[1]}));
  EXPECT_EQ(paths("wort", "/d/Daten/"), paths("wort", "/d/Daten"));
  EXPECT_EQ(paths("wort", "/d/50%_x"), (std::vector<std::string>{all[4]}));
  EXPECT_TRUE(paths("wort", "/d/leer").empty());
  EXPECT_EQ(paths("wort", "/").size(), 6u);
  // The folder names the platform's files: one folder in any letter case on Windows,
  // another folder on Linux.
  EXPECT_EQ(paths("wort", "/d/DATEN").size(), index::kWindowsPaths ? 2u : 0u);
}

TEST_F(Search, DateBoundsAreWholeLocalDays) {
  const int64_t day = timefmt::local_midnight_ns(2024, 3, 5);
  // Taken from the calendar rather than by adding 24 hours, since a local day can be shorter or
  // longer when the clocks change.
  const int64_t next = timefmt::local_midnight_ns(2024, 3, 6);
  add("/d/frueh.pdf", {"wort"}, day - 1);
  add("/d/beginn.pdf", {"wort"}, day);
  add("/d/spaet.pdf", {"wort"}, next - 60LL * 1000000000LL);  // 23:59
  add("/d/naechster.pdf", {"wort"}, next);
  index::SearchDate d{2024, 3, 5};
  // The end day counts up to, but not including, the next midnight: 23:59 is in, and the files one
  // nanosecond before the day and exactly at the next midnight are out.
  EXPECT_EQ(paths("wort", "", d, d), (std::vector<std::string>{"/d/beginn.pdf", "/d/spaet.pdf"}));
  // With one bound left open, only the file beyond the other bound drops out: frueh.pdf here,
  // naechster.pdf in the next line.
  EXPECT_EQ(paths("wort", "", d, std::nullopt).size(), 3u);
  EXPECT_EQ(paths("wort", "", std::nullopt, d).size(), 3u);
}

TEST(Snippet, CutsAroundTheFirstHitAndMarksTerms) {
  EXPECT_EQ(index::snippet("", {"x"}), "Treffer im Dateinamen/Pfad");
  EXPECT_EQ(index::snippet("  \n ", {"x"}), "Treffer im Dateinamen/Pfad");

  std::string text(1000, 'a');
  for (size_t i = 0; i < text.size(); i += 10) text[i] = ' ';
  text[0] = 'b';
  // The hit starts at character 1001, so 60 characters before it reach back to 941, just after the
  // space at 940. The text is cut on both sides and gets an ellipsis at each end.
  std::string long_text = text + " Zielwort" + std::string(500, 'c');
  std::string s = index::snippet(long_text, {"zielwort"});
  EXPECT_EQ(s.rfind("… ", 0), 0u);
  // Four bytes: the space and the three UTF-8 bytes of the ellipsis.
  EXPECT_EQ(s.substr(s.size() - 4), " …");
  EXPECT_NE(s.find(text.substr(941) + " [Zielwort]"), std::string::npos);  // 60 characters before the hit

  // Counting is by characters, not bytes: 70 umlauts before the hit.
  std::string umlauts;
  // With the space, 70 characters precede the hit and 60 are kept, which are 59 umlauts and the
  // space. Counted in bytes, only about half as many would remain.
  for (int i = 0; i < 69; ++i) umlauts += "ä";
  std::string u = index::snippet(umlauts + " Ziel", {"ziel"});
  std::string sixty;
  for (int i = 0; i < 59; ++i) sixty += "ä";
  EXPECT_EQ(u, "… " + sixty + " [Ziel]");
  EXPECT_EQ(index::fts_quote("a\"b"), "\"a\"\"b\"");
}

// A mark stands only where the search matched: at a word beginning, by the word index's
// folding (case, umlauts typed or left out), with the spellings and the other forms the
// search looked for; never in the middle of a word.
TEST(Snippet, MarksOnlyWhereTheSearchMatched) {
  // The typed words mark the beginnings of words; forms are further words that the search
  // accepted. Typed "vertrag" marks seven letters of Verträge, while "vertraege" does not fit the
  // text, so the form "vertrage" marks the whole word. If a typed word stands inside a form, only
  // its letters are marked: "rech" gives sp[rech]en because "sprechen" is a form, yet Vorrechnung
  // stays unmarked without one.
  struct Case {
    std::string text;
    std::vector<std::string> typed, forms;
    std::string shown;
  } cases[] = {
      {"Skolelinux in Einiges Inhalt in", {"in"}, {}, "Skolelinux [in] Einiges [In]halt [in]"},
      {"übereinstimmen Vertrag in Kraft", {"Vertrag", "in"}, {}, "übereinstimmen [Vertrag] [in] Kraft"},
      {"Die Rechnung  kam\n\nheute", {"Rech", "Rechnung"}, {}, "Die [Rechnung] kam heute"},
      {"rechnung RECHNUNG Vorrechnung", {"Rechnung"}, {}, "[rechnung] [RECHNUNG] Vorrechnung"},
      {"Über den Schlüssel von Müller", {"uber", "schlussel", "muller"}, {}, "[Über] den [Schlüssel] von [Müller]"},
      {"Die große Tür", {"Größe"}, {"grosse"}, "Die [große] Tür"},
      {"Große Straße", {"STRASSE"}, {}, "Große Straße"},  // ß is no ss unless a spelling says so
      {"Große Straße", {"strasse", "straße"}, {}, "Große [Straße]"},
      {"Verträge und Vertrag", {"vertrag"}, {"vertrage"}, "[Verträg]e und [Vertrag]"},
      {"Die Verträge", {"vertraege"}, {"vertrage"}, "Die [Verträge]"},
      {"sprechen 2024 Rechnung", {"rech", "2024"}, {"sprechen"}, "sp[rech]en [2024] [Rech]nung"},
      {"Rechnungsnummer RE-2024-17", {"nummer"}, {"rechnungsnummer"}, "Rechnungs[nummer] RE-2024-17"},
      {"a ab abc b", {"a"}, {}, "[a] [a]b [a]bc b"},
      {"x-ray Fax", {"x"}, {}, "[x]-ray Fax"},
      {"E-Mail-Adresse", {"mail"}, {}, "E-[Mail]-Adresse"},
  };
  for (const auto& c : cases) EXPECT_EQ(index::snippet(c.text, c.typed, 210, c.forms), c.shown) << c.text;

  // The cut is made around the first real hit, not around a word holding its letters.
  std::string filler;
  // 450 characters of filler, each word with "in" in its middle. A cut of 80 around such a false
  // hit would never reach Vertrag.
  for (int i = 0; i < 30; ++i) filler += "übereinstimmen ";
  const std::string cut = index::snippet(filler + "Vertrag", {"vertrag", "in"}, 80);
  EXPECT_NE(cut.find("[Vertrag]"), std::string::npos) << cut;
  EXPECT_EQ(cut.find("[in]"), std::string::npos) << cut;
}

TEST_F(Search, BestHitsFirstNewestFirstOrAsWritten) {
  // The times 1000, 3000 and 2000 differ from the write order and from the expected ranking, so
  // each of the three orders gives a different list.
  add("/d/alt.pdf", {"Einrichten: der Drucker braucht Treiber und Papier"}, 1000);
  add("/d/inhalt.pdf", {"Inhalt: Einleitung 1, Drucker 3, Scanner 5, Netzwerk 7, Anhang 9, Stichwörter 11"}, 3000);
  add("/d/Drucker Handbuch.pdf", {"Drucker aufstellen, Drucker anschließen, Drucker einrichten"}, 2000);
  auto order = [&](const std::string& q, index::SearchOrder o) {
    index::SearchOptions how;
    how.order = o;
    std::vector<std::string> out;
    for (const auto& h : idx_->search(q, "", std::nullopt, std::nullopt, 100, 0, how).first) out.push_back(h.path);
    return out;
  };
  using P = std::vector<std::string>;
  EXPECT_EQ(order("drucker", index::SearchOrder::Index), (P{"/d/alt.pdf", "/d/inhalt.pdf", "/d/Drucker Handbuch.pdf"}));
  EXPECT_EQ(order("drucker", index::SearchOrder::Date), (P{"/d/inhalt.pdf", "/d/Drucker Handbuch.pdf", "/d/alt.pdf"}));
  // The page that holds the word most often, in a file named so, first; then the page
  // about it before the table of contents.
  EXPECT_EQ(order("drucker", index::SearchOrder::Relevance),
            (P{"/d/Drucker Handbuch.pdf", "/d/alt.pdf", "/d/inhalt.pdf"}));
  // Words typed side by side rank higher where they stand as a phrase.
  add("/e/verstreut.pdf", {"Öffnen Sie die Datei, dann öffnen Sie die Datei erneut und die Datei bleibt offen"});
  // Written second and holding each word once, while the other page has Datei three times and
  // öffnen twice but never side by side. Only the phrase can put this page first.
  add("/e/folge.pdf", {"So lässt sich die Datei öffnen, wie gewohnt, mit einem langen Satz danach"});
  EXPECT_EQ(order("datei öffnen", index::SearchOrder::Relevance), (P{"/e/folge.pdf", "/e/verstreut.pdf"}));
  // Paging goes on in the chosen order.
  index::SearchOptions how;
  how.order = index::SearchOrder::Relevance;
  // Passes over the best hit and takes one: the second of the three in the ranking. The third is
  // still to come, so the flag is true.
  auto second = idx_->search("drucker", "", std::nullopt, std::nullopt, 1, 1, how);
  ASSERT_EQ(second.first.size(), 1u);
  EXPECT_EQ(second.first[0].path, "/d/alt.pdf");
  EXPECT_TRUE(second.second);
}

TEST_F(Search, OperatorsFindTheirPagesAndMarkOnlyWhatWasLookedFor) {
  add("/d/a.pdf", {"Drucker im Netzwerk einrichten"});
  add("/d/b.pdf", {"Drucker lokal am USB-Anschluss"});
  add("/d/c.pdf", {"Scanner im Netzwerk"});
  using P = std::vector<std::string>;
  EXPECT_EQ(paths("drucker -netzwerk"), (P{"/d/b.pdf"}));
  EXPECT_EQ(paths("drucker ODER scanner"), (P{"/d/a.pdf", "/d/b.pdf", "/d/c.pdf"}));
  EXPECT_EQ(paths("\"drucker im\""), (P{"/d/a.pdf"}));
  // Two words, "im" and "Netzwerk", stand between the two: a distance of 1 is too small and 2 just
  // fits, in either order of the words.
  EXPECT_EQ(paths("drucker NAHE/1 einrichten"), (P{}));
  EXPECT_EQ(paths("drucker NAHE/2 einrichten"), (P{"/d/a.pdf"}));
  EXPECT_EQ(paths("einrichten NEAR/2 drucker"), (P{"/d/a.pdf"}));
  // The exclusion applies to the whole query although it stands in the middle: a.pdf drops out for
  // Netzwerk, and b.pdf has both wanted words.
  auto [hits, more] = idx_->search("drucker -netzwerk usb");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].hit, "[Drucker] lokal am [USB]-Anschluss");
  auto marked = idx_->search("netzwerk -drucker").first;
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].hit, "Scanner im [Netzwerk]");
  // Only exclusions: nothing, and why.
  index::SearchInfo info;
  index::SearchOptions how;
  // The search reports through this pointer, so info must live until the call returns. An empty
  // result alone would not tell a query that only excludes from one without hits.
  how.info = &info;
  EXPECT_TRUE(idx_->search("-drucker", "", std::nullopt, std::nullopt, 100, 0, how).first.empty());
  EXPECT_NE(info.problem.find("schließt nur Wörter aus"), std::string::npos) << info.problem;
  EXPECT_FALSE(info.bounded);
}
