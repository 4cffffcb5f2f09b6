// Full-text search over the word index and the snippet around the first hit.
#include <unicode/uchar.h>

#include <algorithm>

#include "platform/u8path.h"
#include "index/paths.h"
#include "index/sqlite/pdf_index.h"
#include "index/query.h"
#include "index/snippet.h"
#include "index/sqlite/fts_query.h"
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

// "%piece%" with the pattern characters of the piece taken literally.
std::string like_pattern(const std::string& piece) {
  std::string out = "%";
  for (char c : piece) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

}  // namespace

std::pair<std::vector<SearchHit>, bool> PdfIndex::search(const std::string& q, const std::string& folder,
                                                         std::optional<SearchDate> dfrom,
                                                         std::optional<SearchDate> dto, int limit, int offset,
                                                         const SearchOptions& how) {
  const std::vector<std::string> terms = text::split_ws(q);
  if (terms.empty()) return {{}, false};

  // Trigrams cannot find a piece shorter than three characters through the index;
  // such pieces narrow the rows the longer ones found, in the page text and the file
  // name (two letters occur somewhere in almost every folder path). Without a longer
  // piece the search stays a word search.
  std::vector<std::string> pieces, short_pieces;
  if (how.word_parts)
    for (const auto& t : terms) (text::length(t) >= 3 ? pieces : short_pieces).push_back(t);
  const bool parts = !pieces.empty();
  const std::string table = parts ? "pdf_fts_tri" : "pdf_fts";

  std::string match = parts ? substring_match(pieces, how.spelling_variants) : word_match(terms, how.spelling_variants);
  std::string sql = "SELECT files.path, files.filename, files.modified_ns, COALESCE(files.availability, 'online'), " +
                    table + ".page_number, " + table + ".content FROM " + table + " CROSS JOIN files ON files.id = " +
                    table + ".file_id WHERE " + table + " MATCH ?1";
  std::string prefix;
  if (!folder.empty()) {
    prefix = root_prefix(platform::u8path(folder));
    // Every path under the folder holds the folder's words as a phrase in the path
    // column (and its text as a piece, for the substring index); letting the index
    // narrow by them first keeps a selective folder filter from walking every hit of a
    // common word. The literal prefix test decides.
    const std::string folder_text = absolute_normalized(platform::u8path(folder));
    if (parts ? text::length(folder_text) >= 3 : has_token_char(folder))
      match = "(" + match + ") AND path : " + fts_quote(folder_text);
    sql += " AND " + root_condition_sql("files.path", 2);
  }
  if (dfrom) sql += " AND files.modified_ns >= ?4";
  if (dto) sql += " AND files.modified_ns < ?5";
  if (parts) {
    for (size_t i = 0; i < short_pieces.size(); ++i) {
      const std::string p = "?" + std::to_string(8 + i);
      sql += " AND (" + table + ".content LIKE " + p + " ESCAPE '\\' OR " + table + ".filename LIKE " + p +
             " ESCAPE '\\')";
    }
  }
  sql += " ORDER BY " + table + ".rowid LIMIT ?6 OFFSET ?7";

  db::Connection c = connect();
  auto st = c.prepare(sql);
  st.bind(1, match);
  if (!prefix.empty()) bind_root_condition(st, 2, prefix);
  if (dfrom) st.bind(4, timefmt::local_midnight_ns(dfrom->year, dfrom->month, dfrom->day));
  if (dto) st.bind(5, timefmt::local_midnight_ns(dto->year, dto->month, dto->day + 1));
  st.bind(6, static_cast<int64_t>(limit) + 1);
  st.bind(7, static_cast<int64_t>(offset));
  if (parts)
    for (size_t i = 0; i < short_pieces.size(); ++i) st.bind(static_cast<int>(8 + i), like_pattern(short_pieces[i]));
  const std::vector<std::string> marked = how.spelling_variants ? with_variants(terms) : terms;

  std::vector<SearchHit> hits;
  bool more = false;
  while (st.step()) {
    if (static_cast<int>(hits.size()) >= limit) {
      more = true;
      break;
    }
    hits.push_back(make_hit(st.text(0), st.text(1), st.int64(2), st.text(3), static_cast<int>(st.int64(4)), st.text(5),
                            marked));
  }
  return {std::move(hits), more};
}

}  // namespace kx::index
