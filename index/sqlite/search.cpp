// Full-text search over the word index and the snippet around the first hit.
#include <unicode/uchar.h>

#include <algorithm>
#include <map>

#include "platform/u8path.h"
#include "index/paths.h"
#include "index/sqlite/pdf_index.h"
#include "index/query.h"
#include "index/snippet.h"
#include "index/sqlite/fts_query.h"
#include "index/sqlite/word_list.h"
#include "util/page_text.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace kx::index {

namespace {

bool has_token_char(const std::string& s) {
  for (char32_t c : text::to_u32(s))
    if (u_isalnum(static_cast<UChar32>(c))) return true;
  return false;
}

}  // namespace

std::pair<std::vector<SearchHit>, bool> PdfIndex::search(const std::string& q, const std::string& folder,
                                                         std::optional<SearchDate> dfrom,
                                                         std::optional<SearchDate> dto, int limit, int offset,
                                                         const SearchOptions& how) {
  if (how.info) *how.info = {};
  const Query query = parse_query(q);
  if (!query.root) {
    if (how.info) how.info->problem = query.problem;
    return {{}, false};
  }
  const std::vector<std::string>& terms = query.plain_words;
  const std::string table = "pdf_fts";
  db::Connection c = connect();

  // Every typed word also finds the other forms of its word and, with word parts, the
  // stored words that hold it; the list of words says which those are.
  WordCutter cutter(c);
  std::map<std::string, WordExpansion> expansions;
  const WordExpander expand = [&](const std::string& spelling) -> const WordExpansion& {
    auto it = expansions.find(spelling);
    if (it == expansions.end()) it = expansions.emplace(spelling, expand_word(c, cutter, spelling, how.word_parts)).first;
    return it->second;
  };
  std::string match = fts_match(*query.root, how.spelling_variants, &expand);
  // What the words looked for (not those excluded) stood for: marked in the snippets,
  // ranked in tiers.
  std::vector<std::string> capped, listed;
  bool beyond_heads = false;
  for (const auto& typed : query.marked)
    for (const auto& spelling : how.spelling_variants ? spelling_variants(typed) : std::vector<std::string>{typed}) {
      auto it = expansions.find(spelling);
      if (it == expansions.end()) continue;
      const WordExpansion& e = it->second;
      for (const auto& p : e.capped)
        if (std::find(capped.begin(), capped.end(), p) == capped.end()) capped.push_back(p);
      for (const auto* words : {&e.forms, &e.heads, &e.inner})
        for (const auto& w : *words)
          if (std::find(listed.begin(), listed.end(), w) == listed.end()) listed.push_back(w);
      beyond_heads = beyond_heads || !e.inner.empty();
    }
  if (how.info) how.info->note = capped_note(capped);
  std::string prefix;
  if (!folder.empty()) {
    prefix = root_prefix(platform::u8path(folder));
    // Every path under the folder holds the folder's words as a phrase in the path
    // column; letting the index
    // narrow by them first keeps a selective folder filter from walking every hit of a
    // common word. The literal prefix test decides.
    const std::string folder_text = absolute_normalized(platform::u8path(folder));
    if (has_token_char(folder))
      match = "(" + match + ") AND path : " + fts_quote(folder_text);
  }
  // Ranked without a filter on the files, the candidates need no files row: only the
  // page shown is joined, below.
  const bool filtered = !prefix.empty() || dfrom || dto;

  // Relevance: BM25 over the page, with a word in the file name counting five times and
  // in the path twice as much as in the text; words typed side by side that stand as a
  // phrase come first. It needs every matching page's figures, so above
  // kRankedCandidates matches only the first so many are ranked. Newest first sorts the
  // same candidates by their file's time.
  const bool relevance = how.order != SearchOrder::Index;
  const bool by_score = how.order == SearchOrder::Relevance;
  std::string source = table;
  if (relevance) {
    auto counted = c.prepare("SELECT count(*) FROM (SELECT 1 FROM " + table + " WHERE " + table + " MATCH ?1 LIMIT ?2)");
    counted.bind(1, match);
    counted.bind(2, static_cast<int64_t>(kRankedCandidates) + 1);
    counted.step();
    const bool bounded = counted.int64(0) > kRankedCandidates;
    if (how.info) how.info->bounded = bounded;
    // Only what ranks and filters: the page text of every match would be read for nothing.
    const bool need_file = filtered || !by_score;
    source = "(SELECT rowid AS rowid, " + std::string(need_file ? "file_id, " : "") +
             (by_score ? "bm25(" + table + ", 0, 0, 5.0, 2.0, 1.0)" : std::string("0")) + " AS score FROM " + table +
             " WHERE " + table + " MATCH ?1" +
             (bounded ? " ORDER BY rowid LIMIT " + std::to_string(kRankedCandidates) : std::string()) + ") AS m";
  }
  const std::string t = relevance ? "m" : table;
  const std::string columns = "files.path, files.filename, files.modified_ns, COALESCE(files.availability, 'online'), ";
  std::string sql = "SELECT " + (relevance ? std::string("m.rowid") : columns + t + ".page_number, " + t + ".content") +
                    " FROM " + source +
                    (relevance && by_score && !filtered ? std::string()
                                                        : " CROSS JOIN files ON files.id = " + t + ".file_id") +
                    " WHERE " + (relevance ? std::string("1") : table + " MATCH ?1");
  if (!prefix.empty()) sql += " AND " + root_condition_sql("files.path", 2);
  if (dfrom) sql += " AND files.modified_ns >= ?4";
  if (dto) sql += " AND files.modified_ns < ?5";
  // Words side by side that stand as a phrase come first, then pages with the words as
  // typed, then those with other forms of them or compounds they end, then the rest.
  const bool phrase_first = by_score && terms.size() > 1;
  const bool typed_first = by_score && !listed.empty();
  const auto tier = [&](int param) {
    return "(m.rowid IN (SELECT rowid FROM " + table + " WHERE " + table + " MATCH ?" + std::to_string(param) +
           ")) DESC, ";
  };
  switch (how.order) {
    case SearchOrder::Relevance:
      sql += " ORDER BY ";
      if (phrase_first) sql += tier(8);
      if (typed_first) sql += tier(9);
      if (typed_first && beyond_heads) sql += tier(10);
      sql += "m.score, m.rowid";
      break;
    case SearchOrder::Date:
      sql += " ORDER BY files.modified_ns DESC, m.rowid";
      break;
    default:
      sql += " ORDER BY " + t + ".rowid";
  }
  sql += " LIMIT ?6 OFFSET ?7";

  auto st = c.prepare(sql);
  st.bind(1, match);
  if (!prefix.empty()) bind_root_condition(st, 2, prefix);
  if (dfrom) st.bind(4, timefmt::local_midnight_ns(dfrom->year, dfrom->month, dfrom->day));
  if (dto) st.bind(5, timefmt::local_midnight_ns(dto->year, dto->month, dto->day + 1));
  st.bind(6, static_cast<int64_t>(limit) + 1);
  st.bind(7, static_cast<int64_t>(offset));
  if (phrase_first) {
    QueryNode phrase{QueryNode::Kind::Phrase, terms, {}, 0};
    st.bind(8, fts_match(phrase, how.spelling_variants));
  }
  if (typed_first) st.bind(9, fts_match(*query.root, how.spelling_variants, &expand, WordReach::AsTyped));
  if (typed_first && beyond_heads)
    st.bind(10, fts_match(*query.root, how.spelling_variants, &expand, WordReach::FormsAndHeads));
  // Marked where the search matched: words beginning with a typed word (with its
  // spellings), and the other forms and word-part words the list of words gave it, whole.
  const std::vector<std::string> marked = how.spelling_variants ? with_variants(query.marked) : query.marked;
  if (how.info) how.info->words = listed;

  std::vector<SearchHit> hits;
  bool more = false;
  std::optional<db::Statement> page;
  if (relevance)
    page.emplace(c.prepare("SELECT " + columns + "t.page_number, t.content FROM " + table +
                           " t CROSS JOIN files ON files.id = t.file_id WHERE t.rowid = ?1"));
  while (st.step()) {
    if (static_cast<int>(hits.size()) >= limit) {
      more = true;
      break;
    }
    db::Statement& row = relevance ? *page : st;
    if (relevance) {
      // The page's text, read for the hits shown only.
      row.reset();
      row.bind(1, st.int64(0));
      if (!row.step()) continue;
    }
    hits.push_back(make_hit(row.text(0), row.text(1), row.int64(2), row.text(3), static_cast<int>(row.int64(4)),
                            row.text(5), marked, listed));
  }
  return {std::move(hits), more};
}

}  // namespace kx::index
