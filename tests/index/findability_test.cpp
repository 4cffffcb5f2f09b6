// Pages of typeset and office PDFs must be found by the words a user types: words
// with ligatures, words split at a line end, German spellings and word parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/log.h"
#include "index/sqlite/pdf_index.h"
#include "index/word_forms.h"
#include "tests/support/indexed_root.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/temp_dir.h"

using namespace kx;

namespace {

class Findability : public testkit::IndexedRoot {
 protected:
  index::IndexRunResult run() { return idx().index_folder(root_, nullptr, full_run()); }
  // "file:page" of every hit, in hit order.
  std::vector<std::string> hits(const std::string& q, bool parts = false, bool variants = true) {
    index::SearchOptions how;
    how.word_parts = parts;
    how.spelling_variants = variants;
    std::vector<std::string> out;
    for (const auto& h : idx().search(q, {}, std::nullopt, std::nullopt, 100, 0, how).first)
      out.push_back(h.filename + ":" + std::to_string(h.page_number));
    return out;
  }
  void touch_later(const std::string& rel) {
    auto p = root_ / rel;
    std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) + std::chrono::seconds(5));
  }
};

using V = std::vector<std::string>;

}  // namespace

TEST_F(Findability, TypesetLigaturesAreFoundOnTheirPages) {
  testkit::write_pdf(root_ / "manual.pdf", {{{"Die \uFB01ltrations am Rand"}}, {{"gra\uFB03ti und \uFB02anking"}}});
  testkit::write_pdf(root_ / "brief.pdf", {{{"P\uFB02icht, Begri\uFB00 und Zerti\uFB01kat, Ko\uFB00er, Ra\uFB04e"}}});
  ASSERT_EQ(run().indexed, 2);
  EXPECT_EQ(hits("filtrations"), V{"manual.pdf:1"});
  EXPECT_EQ(hits("graffiti flanking"), V{"manual.pdf:2"});
  EXPECT_EQ(hits("pflicht begriff zertifikat koffer raffle"), V{"brief.pdf:1"});
  // The stored text is what the snippet shows: spelled out, no ligature characters.
  EXPECT_EQ(idx().search("zertifikat").first.at(0).hit, "Pflicht, Begriff und [Zertifikat], Koffer, Raffle");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pdf_fts WHERE content LIKE '%\uFB01%' OR content LIKE '%\uFB02%'"), 0);
}

TEST_F(Findability, WordsSplitAtALineEndAreFoundWholeAndByTheirParts) {
  testkit::write_pdf(root_ / "rechnung.pdf",
                     {{{"Bitte geben Sie die Rechnungs-", "nummer 4711 an. Die Kündigungs-", "frist endet bald.",
                        "Mit Grü\u00AD", "ßen, Müller-", "Lüdenscheidt"}}});
  ASSERT_EQ(run().indexed, 1);
  for (const char* q : {"rechnungsnummer", "kundigungsfrist", "nummer", "rechnungs", "frist", "grüßen", "mueller"})
    EXPECT_EQ(hits(q), V{"rechnung.pdf:1"}) << q;
  EXPECT_EQ(hits("müllerlüdenscheidt"), V{});  // a capital after the hyphen: a real hyphen
  // The joined words stay out of the snippet.
  const auto found = idx().search("rechnungsnummer").first;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].hit.find("\u2063"), std::string::npos);
  EXPECT_EQ(found[0].hit.find("Kündigungsfrist"), std::string::npos);
}

TEST_F(Findability, GermanSpellingsFindEachOtherAndKeepEveryPlainHit) {
  testkit::write_text_pdf(root_ / "a.pdf", {"Hauptstraße 5 in Köln", "Grüße aus Gießen", "Herr Müller"});
  testkit::write_text_pdf(root_ / "b.pdf", {"Hauptstrasse 7, Koeln", "Herr Mueller, Aerger", "Quelle neue Bauer"});
  testkit::write_text_pdf(root_ / "c.pdf", {"Muster Mulde Kosten Strom Gruß"});
  ASSERT_EQ(run().indexed, 3);
  EXPECT_EQ(hits("strasse"), V{});  // word beginnings: Hauptstraße does not begin with it
  EXPECT_EQ(hits("hauptstrasse"), (V{"a.pdf:1", "b.pdf:1"}));
  EXPECT_EQ(hits("hauptstraße"), (V{"a.pdf:1", "b.pdf:1"}));
  EXPECT_EQ(hits("koeln"), (V{"a.pdf:1", "b.pdf:1"}));
  EXPECT_EQ(hits("mueller"), (V{"a.pdf:3", "b.pdf:2"}));
  EXPECT_EQ(hits("Müller"), (V{"a.pdf:3", "b.pdf:2"}));
  EXPECT_EQ(hits("gruesse giessen"), V{"a.pdf:2"});
  EXPECT_EQ(hits("mue"), V{"b.pdf:2"});  // no umlaut for a pair at the end: Muster stays out
  // The other spelling is marked in the snippet too.
  EXPECT_EQ(idx().search("koeln").first.at(0).hit, "Hauptstraße 5 in [Köln]");

  // Every plain hit stays a hit once the spellings are added.
  for (const char* q : {"haupt", "hauptstr", "koeln", "köln", "mueller", "muller", "gru", "gruß", "quelle", "neue",
                        "bauer", "aerger", "kosten", "mu", "strom", "5", "a.pdf"}) {
    V plain = hits(q, false, false), expanded = hits(q);
    for (const auto& h : plain)
      EXPECT_NE(std::find(expanded.begin(), expanded.end(), h), expanded.end()) << q << " lost " << h;
  }
}

TEST_F(Findability, WordPartsComeFromTheListOfWords) {
  testkit::write_text_pdf(root_ / "a.pdf", {"Rechnungsnummer RE-2024-17", "Kündigungsfrist drei Monate"});
  testkit::write_text_pdf(root_ / "b.pdf", {"Nummer 5 und Strassenbau", "Nummernschild"});
  ASSERT_EQ(run().indexed, 2);
  EXPECT_EQ(hits("nummer"), (V{"b.pdf:1", "b.pdf:2"}));
  EXPECT_EQ(hits("nummer", true), (V{"a.pdf:1", "b.pdf:1", "b.pdf:2"}));
  EXPECT_EQ(hits("frist", true), V{"a.pdf:2"});
  EXPECT_EQ(hits("RECHNUNGSNUMMER 2024", true), V{"a.pdf:1"});
  EXPECT_EQ(hits("nummer re", true), V{"a.pdf:1"});  // a short piece stays a word beginning
  EXPECT_EQ(hits("nummer strassenbau", true), V{"b.pdf:1"});
  EXPECT_EQ(hits("fri", true), V{});  // three letters lie in too many words: word beginnings only
  EXPECT_EQ(hits("straßenbau", true), V{"b.pdf:1"});
  EXPECT_EQ(hits("kuendigungs", true), V{"a.pdf:2"});
  EXPECT_EQ(hits("ndigungsfr", true), V{"a.pdf:2"});  // inside a word, umlaut folded
  // Parts work inside the query language too: either-or and exclusions.
  EXPECT_EQ(hits("frist ODER schild", true), (V{"a.pdf:2", "b.pdf:2"}));
  EXPECT_EQ(hits("nummer -rechnungsnummer", true), (V{"b.pdf:1", "b.pdf:2"}));
  EXPECT_EQ(idx().search("nummer", {}, std::nullopt, std::nullopt, 100, 0, {true, true}).first.at(0).hit,
            "Rechnungs[nummer] RE-2024-17");
  EXPECT_TRUE(idx().word_parts_complete());

  // The folder filter holds for word parts as well, literally.
  testkit::write_text_pdf(root_ / "Archiv" / "c.pdf", {"Kundennummer"});
  testkit::write_text_pdf(root_ / "Archiv2" / "d.pdf", {"Kundennummer"});
  run();
  auto in_folder = [&](const std::string& folder) {
    V out;
    for (const auto& h : idx().search("nummer", folder, std::nullopt, std::nullopt, 100, 0, {true, true}).first)
      out.push_back(h.filename);
    return out;
  };
  EXPECT_EQ(in_folder((root_ / "Archiv").string()), V{"c.pdf"});
  EXPECT_EQ(in_folder((root_ / "Archiv2").string() + "/"), V{"d.pdf"});
  EXPECT_EQ(in_folder((root_ / "Arc").string()), V{});
}

TEST_F(Findability, AWordPartInTooManyWordsSearchesTheHeadsFirstAndSaysSo) {
  // More compounds than are searched: the heads ("…vertrag") are kept before the words
  // that hold the part inside ("Vertragsende" begins with it and is found anyway,
  // "…vertragsende" only inside).
  std::vector<std::string> pages;
  for (size_t i = 0; i < index::kMostWordsPerPart + 20; ++i)
    pages.push_back("Vorvertragsende" + std::to_string(i) + "x Zusatz");
  pages.push_back("Mietvertrag");
  testkit::write_text_pdf(root_ / "viele.pdf", pages);
  ASSERT_EQ(run().indexed, 1);
  index::SearchInfo info;
  index::SearchOptions how{true, true};
  how.info = &info;
  const auto found = idx().search("vertrag", {}, std::nullopt, std::nullopt, 1000, 0, how).first;
  EXPECT_EQ(info.note, "Der Wortteil „vertrag“ steckt in mehr als 200 Wörtern; gesucht wurde in den ersten 200.");
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const auto& h) { return h.page_number == int(pages.size()); }));
  EXPECT_LE(found.size(), index::kMostWordsPerPart + 1);
  // In relevance order a head ranks above a word holding the part inside.
  how.order = index::SearchOrder::Relevance;
  const auto ranked = idx().search("vertrag", {}, std::nullopt, std::nullopt, 1000, 0, how).first;
  ASSERT_FALSE(ranked.empty());
  EXPECT_EQ(ranked.front().page_number, int(pages.size()));
}

TEST_F(Findability, GermanWordFormsFindEachOtherAndTheTypedFormRanksFirst) {
  testkit::write_text_pdf(root_ / "a.pdf", {"Der Vertrag gilt ab heute", "Laut den Verträgen von 2020"});
  testkit::write_text_pdf(root_ / "b.pdf", {"Ein schöner Tag", "Die Kündigung kam", "Zwei Verträge liegen bei"});
  ASSERT_EQ(run().indexed, 2);
  // A form longer than the page's form finds it; capitalised or not.
  EXPECT_EQ(hits("Verträge"), (V{"a.pdf:1", "a.pdf:2", "b.pdf:3"}));
  EXPECT_EQ(hits("vertraege"), (V{"a.pdf:1", "a.pdf:2", "b.pdf:3"}));
  EXPECT_EQ(hits("schönen"), V{"b.pdf:1"});
  EXPECT_EQ(hits("Kündigungen"), V{"b.pdf:2"});
  EXPECT_EQ(hits("Tage"), V{"b.pdf:1"});
  // A phrase stays as typed.
  EXPECT_EQ(hits("\"zwei vertragen\""), V{});
  // The other form is marked in the snippet.
  EXPECT_EQ(idx().search("Verträge").first.at(0).hit, "Der [Vertrag] gilt ab heute");
  // Best hits first: the form as typed before its other forms.
  index::SearchOptions how;
  how.order = index::SearchOrder::Relevance;
  const auto ranked = idx().search("Verträge", {}, std::nullopt, std::nullopt, 100, 0, how).first;
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[2].filename + ":" + std::to_string(ranked[2].page_number), "a.pdf:1");
}

TEST_F(Findability, TheListOfWordsOfAnEarlierVersionIsMadeFromTheStoredPages) {
  testkit::write_text_pdf(root_ / "a.pdf", {"Rechnungsnummer eins", "Verträgen"});
  ASSERT_EQ(run().indexed, 1);
  // As an earlier version left it: no list of words, the substring index filled.
  {
    db::Connection c = idx().connect();
    c.exec("DELETE FROM word_list; DELETE FROM search_meta WHERE key = 'word_list';"
           "INSERT INTO pdf_fts_tri(file_id, page_number, filename, path, content)"
           " SELECT file_id, page_number, filename, path, content FROM pdf_fts;"
           "INSERT OR REPLACE INTO search_meta(key, value) VALUES('substring_index', 'complete');"
           // the version before filled the trigram index of the words by a trigger
           "CREATE TRIGGER word_list_listed AFTER INSERT ON word_list BEGIN"
           " INSERT INTO word_list_tri(rowid, word) VALUES (new.id, new.word); END;");
  }
  idx_.reset();
  EXPECT_FALSE(idx().word_parts_complete());
  EXPECT_EQ(hits("vertrag"), V{"a.pdf:2"});
  EXPECT_EQ(hits("Verträge"), V{"a.pdf:2"});  // word beginning: "vertrage" begins "vertragen"
  EXPECT_EQ(hits("nummer", true), V{});

  // The next run lists the words without reading the file again and empties the old index.
  const auto r = run();
  EXPECT_EQ(r.indexed, 0);
  EXPECT_TRUE(idx().word_parts_complete());
  EXPECT_EQ(count("SELECT COUNT(*) FROM pdf_fts_tri"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_meta WHERE key = 'substring_index'"), 0);
  EXPECT_EQ(hits("nummer", true), V{"a.pdf:1"});
  EXPECT_EQ(hits("Vertrags"), V{"a.pdf:2"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'word_list_listed'"), 0);
  // Words of files written now reach the trigram index once each.
  testkit::write_text_pdf(root_ / "b.pdf", {"Mietvertragsnummer"});
  EXPECT_EQ(run().indexed, 1);
  EXPECT_EQ(hits("tragsnum", true), V{"b.pdf:1"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM word_list_tri WHERE word_list_tri MATCH 'mietvertragsnummer'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM word_list WHERE word = 'vertragen' AND stem = 'vertrag'"), 1);
}

TEST_F(Findability, WordsARunHadNotListedWhenItEndedAreListedByTheNextRun) {
  testkit::write_text_pdf(root_ / "a.pdf", {"Mietvertrag"});
  ASSERT_EQ(run().indexed, 1);
  // Files written as a run writes them, the run then gone without its last listing (killed):
  // a file whose transaction was rolled back, and one that committed.
  {
    auto c = idx().connect();
    auto store = index::make_sqlite_store(c);
    index::FileRow row{"/x/kuendigung.pdf", "kuendigung.pdf", 1, 1, "2026-01-01T00:00:00", 1, 0, 1, ""};
    store->begin();
    store->add_pages(store->write_file_row(row, std::nullopt), row, {{1, "Zurückgenommene Kündigungsschreiben"}});
    store->rollback();
    row = {"/x/brief.pdf", "brief.pdf", 1, 1, "2026-01-01T00:00:00", 1, 0, 1, ""};
    store->begin();
    store->add_pages(store->write_file_row(row, std::nullopt), row, {{1, "Vertragsverlängerung der Mieterin"}});
    store->commit();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM word_list WHERE word = 'mieterin'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_meta WHERE key = 'word_list_behind'"), 1);
  EXPECT_EQ(hits("ieterin", true), V{});  // a word part needs the list

  idx_.reset();
  EXPECT_EQ(run().indexed, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM word_list WHERE word IN ('mieterin', 'vertragsverlangerung')"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM word_list WHERE word = 'kundigungsschreiben'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM search_meta WHERE key = 'word_list_behind'"), 0);
  EXPECT_TRUE(idx().word_parts_complete());
  EXPECT_EQ(hits("ieterin", true), V{"brief.pdf:1"});
  EXPECT_EQ(hits("verlangerung", true), V{"brief.pdf:1"});
}

TEST_F(Findability, OlderDatabaseReadsPagesWithLigaturesAgain) {
  testkit::write_pdf(root_ / "alt.pdf", {{{"gra\uFB03ti"}}});
  testkit::write_text_pdf(root_ / "plain.pdf", {"schlicht"});
  ASSERT_EQ(run().indexed, 2);
  // As an earlier version stored it: the ligature character in the text, no version mark.
  {
    auto c = idx().connect();
    c.exec("UPDATE pdf_fts SET content = 'gra\uFB03ti' WHERE filename = 'alt.pdf'");
    c.exec("PRAGMA user_version = 0");
  }
  const long long plain_ns = count("SELECT modified_ns FROM files WHERE filename = 'plain.pdf'");
  idx_.reset();
  EXPECT_EQ(hits("graffiti"), V{});
  EXPECT_EQ(count("SELECT modified_ns FROM files WHERE filename = 'alt.pdf'"), 0);
  EXPECT_EQ(count("SELECT modified_ns FROM files WHERE filename = 'plain.pdf'"), plain_ns);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pdf_fts"), 2);  // nothing deleted before the new text is there
  EXPECT_EQ(count("PRAGMA user_version"), 2);

  auto r = run();
  EXPECT_EQ(r.indexed, 1);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(hits("graffiti"), V{"alt.pdf:1"});
  // The mark is set once: opening again reads nothing again.
  idx_.reset();
  EXPECT_EQ(run().indexed, 0);
}
