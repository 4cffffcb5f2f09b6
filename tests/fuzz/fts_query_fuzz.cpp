// Whatever a user types, the match expressions built from it are accepted by the real
// FTS5 tables of the index, and a page that holds exactly the typed words is found by
// them, with and without the German spellings, and with the other forms and the word
// parts the list of words adds. Read as the query language (phrases, ODER, NICHT,
// NAHE, parentheses), the expression is accepted too, whatever the text.
#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "index/sqlite/pdf_index.h"
#include "index/query.h"
#include "index/query_language.h"
#include "index/sqlite/fts_query.h"
#include "index/sqlite/word_list.h"
#include "tests/fuzz/fuzz_support.h"
#include "util/text.h"

using namespace kx;

namespace {

db::Connection& connection() {
  static std::unique_ptr<db::Connection> c = [] {
    index::PdfIndex idx(fuzz::scratch_dir() / "index.db");
    return std::make_unique<db::Connection>(idx.connect());
  }();
  return *c;
}

// A letter or digit that the tokenizer's character tables (an older Unicode version
// than ICU's) surely take as part of a word; a term of only other characters gives an
// empty phrase, which matches nothing, and every term must match.
bool has_word_character(const std::string& s) {
  for (char32_t c : text::to_u32(s))
    if (c < 0x250 && u_isalnum(static_cast<UChar32>(c))) return true;
  return false;
}

long count_matches(db::Connection& c, const char* table, const std::string& match) {
  try {
    auto st = c.prepare(std::string("SELECT count(*) FROM ") + table + " WHERE " + table + " MATCH ?1");
    st.bind(1, match);
    st.step();
    return static_cast<long>(st.int64(0));
  } catch (const db::SqliteError& e) {
    fuzz::fail("FTS5 refused the match expression", std::string(e.what()) + "\n" + match);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string typed(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> terms = text::split_ws(typed);
  if (terms.empty()) return 0;

  for (const auto& t : terms) {
    const std::vector<std::string> v = index::spelling_variants(t);
    KX_FUZZ_CHECK(!v.empty() && v[0] == t, t);
    KX_FUZZ_CHECK(v.size() <= 16, t);
    for (size_t i = 0; i < v.size(); ++i) {
      KX_FUZZ_CHECK(std::find(v.begin() + static_cast<long>(i) + 1, v.end(), v[i]) == v.end(), t);
      if (fuzz::valid_utf8(t)) KX_FUZZ_CHECK(fuzz::valid_utf8(v[i]), t + " -> " + v[i]);
    }
  }
  const std::vector<std::string> marked = index::with_variants(terms);
  for (const auto& t : terms) KX_FUZZ_CHECK(std::find(marked.begin(), marked.end(), t) != marked.end(), t);

  const bool words_findable = std::all_of(terms.begin(), terms.end(), has_word_character);

  // The page holds the typed words themselves, as the search reads them (bytes that are
  // not UTF-8 already replaced), and its words go into the list of words as a run puts them.
  const std::string page = text::join(terms, " ");
  db::Connection& c = connection();
  c.begin();
  auto ins = c.prepare("INSERT INTO pdf_fts (file_id, page_number, filename, path, content) VALUES (1, 1, '', '', ?1)");
  ins.bind(1, page).run();
  index::WordListWriter(c).add("", "", {{1, page}});
  index::WordCutter cutter(c);
  std::map<std::string, index::WordExpansion> expansions;
  const index::WordExpander expand = [&](const std::string& spelling) -> const index::WordExpansion& {
    auto it = expansions.find(spelling);
    if (it == expansions.end()) it = expansions.emplace(spelling, index::expand_word(c, cutter, spelling, true)).first;
    return it->second;
  };
  for (bool variants : {false, true}) {
    const std::string words = index::word_match(terms, variants);
    const long n = count_matches(c, "pdf_fts", words);
    if (words_findable) KX_FUZZ_CHECK(n == 1, words);
  }
  // The query language: any text gives an expression FTS5 accepts, and never marks what
  // it does not look for.
  const index::Query q = index::parse_query(typed);
  KX_FUZZ_CHECK(q.root || !q.problem.empty() || q.marked.empty(), typed);
  if (q.root)
    for (bool variants : {false, true}) {
      // Forms and word parts only add alternatives: the page found as typed stays found.
      const long plain = count_matches(c, "pdf_fts", index::fts_match(*q.root, variants, nullptr));
      const long wider = count_matches(c, "pdf_fts", index::fts_match(*q.root, variants, &expand));
      const bool excludes = typed.find('-') != std::string::npos || typed.find("NICHT") != std::string::npos;
      if (!excludes) KX_FUZZ_CHECK(wider >= plain, typed);
    }
  c.rollback();
  return 0;
}
