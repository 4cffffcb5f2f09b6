#include <gtest/gtest.h>

#include "index/query.h"
#include "index/sqlite/fts_query.h"
#include "util/page_text.h"

using namespace kx;

TEST(PageText, StoredFormOfTypesetText) {
  const std::string m(text::kJoinedWordsMarker);
  struct Case {
    std::string raw, stored;
  } cases[] = {
      {"\uFB01ltrations gra\uFB03ti \uFB02anking", "filtrations graffiti flanking"},
      {"P\uFB02icht Begri\uFB00 Zerti\uFB01kat", "Pflicht Begriff Zertifikat"},
      {"Ma\u017Fe \u0133s", "Mase ijs"},  // long s and ij are letters in disguise too
      // Superscripts, fractions and the ellipsis read differently once decomposed: kept.
      {"m\u00B2 \u00BD Seite \u2026", "m\u00B2 \u00BD Seite \u2026"},
      {"Rech\u00ADnung", "Rechnung"},
      {"Rechnungs-\nnummer 12", "Rechnungs-\nnummer 12" + m + "Rechnungsnummer"},
      {"die K\u00FCndigungs-  \n  frist und Rech\u00AD\nnung", "die K\u00FCndigungs-  \n  frist und Rech\nnung" + m +
                                                                  "K\u00FCndigungsfrist Rechnung"},
      // A capital or a digit after the line end is a real hyphen: nothing is joined.
      {"M\u00FCller-\nL\u00FCdenscheidt 2024-\n03 E-\nMail", "M\u00FCller-\nL\u00FCdenscheidt 2024-\n03 E-\nMail"},
      {"ends with a hyphen-", "ends with a hyphen-"},
      {"a\u2063b", "ab"},  // the marker's character never comes from a page
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::searchable_page_text(c.raw), c.stored) << c.raw;
    // What an older database must read again: pages whose stored form differs in
    // more than the joined words behind the marker.
    EXPECT_EQ(text::needs_searchable_form(c.raw), std::string(text::visible_page_text(c.stored)) != c.raw &&
                                                      c.raw.find("\u2063") == std::string::npos)
        << c.raw;
    EXPECT_FALSE(text::needs_searchable_form(text::searchable_page_text(c.raw))) << c.raw;
  }
  EXPECT_EQ(text::visible_page_text("Rechnungs-\nnummer" + m + "Rechnungsnummer"), "Rechnungs-\nnummer");
  EXPECT_EQ(text::visible_page_text("plain"), "plain");
}

TEST(PageText, AccentsDrawnApartJoinTheirLetters) {
  struct Case {
    std::string raw, stored;
  } cases[] = {
      {"h¨ochster Stand, gr¨oßer, ¨Ubersicht", "höchster Stand, größer, Übersicht"},
      {"Mu¨ller und Ko¨ln", "Müller und Köln"},  // drawn after the letter
      {"Caf´e, ˋa la, crˆeme, ma˜nana", "Café, à la, crême, mañana"},
      {"ˇcesky, ˚Angstr¨om, Gar¸con", "česky, Ångström, Garçon"},
      // A mark standing alone, or with no such letter, stays.
      {"Zeichen ¨ und ´ allein", "Zeichen ¨ und ´ allein"},
      {"q¨ ßˇ", "q¨ ßˇ"},
      {"1¨2", "1¨2"},
      // The ASCII forms are code and formulas far more often than accents.
      {"x^2 `cmd` a~b", "x^2 `cmd` a~b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::searchable_page_text(c.raw), c.stored) << c.raw;
    EXPECT_EQ(text::with_joined_accents(c.raw), c.stored) << c.raw;
    EXPECT_EQ(text::has_detached_accent(c.raw), c.raw != c.stored) << c.raw;
    EXPECT_FALSE(text::has_detached_accent(c.stored)) << c.raw;
  }
}

TEST(Spellings, UsualGermanForms) {
  using V = std::vector<std::string>;
  struct Case {
    std::string term;
    V variants;
  } cases[] = {
      {"strasse", {"strasse", "straße"}},
      {"Straße", {"Straße", "strasse"}},
      {"mueller", {"mueller", "müller"}},
      {"Müller", {"Müller", "mueller"}},
      {"koeln", {"koeln", "köln"}},
      {"gruesse", {"gruesse", "grüsse", "grueße", "grüße"}},
      {"aerger", {"aerger", "ärger"}},
      {"mue", {"mue"}},         // a pair at the end would find every word beginning with "mu"
      {"quelle", {"quelle"}},   // qu, eu, au keep their u
      {"neue", {"neue"}},
      {"bauer", {"bauer"}},
      {"rechnung", {"rechnung"}},
  };
  for (const auto& c : cases) {
    V got = index::spelling_variants(c.term);
    V want = c.variants;
    std::sort(got.begin() + 1, got.end());
    std::sort(want.begin() + 1, want.end());
    EXPECT_EQ(got, want) << c.term;
  }
  // Long words stay bounded.
  EXPECT_LE(index::spelling_variants("ssaeoeuessaeoeuess").size(), 16u);
  EXPECT_EQ(index::word_match({"koeln", "rech"}, true), "(\"koeln\"* OR \"köln\"*) AND \"rech\"*");
  EXPECT_EQ(index::word_match({"koeln"}, false), "\"koeln\"*");
}
