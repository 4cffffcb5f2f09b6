// Full-text search over the word index and the snippet around the first hit.
#include <unicode/uchar.h>

#include <algorithm>

#include "platform/u8path.h"
#include "index/paths.h"
#include "index/pdf_index.h"
#include "index/query.h"
#include "util/page_text.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace kx::index {

std::string PdfIndex::_fts_quote(const std::string& term) {
  std::string out = "\"";
  for (char c : term) {
    if (c == '"') out += "\"\"";
    // FTS5 reads an expression only up to a NUL byte and would see an unterminated
    // string; for the tokenizer a blank separates words just as NUL does.
    else if (c == '\0') out += ' ';
    else out += c;
  }
  out += '"';
  return out;
}

namespace {

// Position of `needle` in `hay` comparing simple case folds, from `from`; npos when absent.
size_t find_caseless(const std::u32string& hay, const std::u32string& needle, size_t from) {
  if (needle.empty() || needle.size() > hay.size()) return std::u32string::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() &&
           u_foldCase(static_cast<UChar32>(hay[i + k]), U_FOLD_CASE_DEFAULT) ==
               u_foldCase(static_cast<UChar32>(needle[k]), U_FOLD_CASE_DEFAULT))
      ++k;
    if (k == needle.size()) return i;
  }
  return std::u32string::npos;
}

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

std::string PdfIndex::hit(const std::string& text_in, const std::vector<std::string>& terms, int width) {
  const std::u32string clean = text::to_u32(text::collapse_ws(text::visible_page_text(text_in)));
  const std::u32string folded = text::to_u32(text::casefold(text::to_utf8(clean)));
  size_t pos = std::u32string::npos;
  for (const auto& t : terms) {
    std::u32string ft = text::to_u32(text::casefold(t));
    if (ft.empty()) continue;
    size_t p = folded.find(ft);
    if (p != std::u32string::npos) pos = std::min(pos, p);
  }
  if (pos == std::u32string::npos) pos = 0;
  const size_t w = static_cast<size_t>(std::max(0, width));
  const size_t start = pos > 60 ? pos - 60 : 0;
  std::u32string cut = start < clean.size() ? clean.substr(start, w) : std::u32string();

  std::vector<std::u32string> order;
  for (const auto& t : terms) order.push_back(text::to_u32(t));
  std::stable_sort(order.begin(), order.end(),
                   [](const std::u32string& a, const std::u32string& b) { return a.size() > b.size(); });
  for (const auto& term : order) {
    if (term.empty()) continue;
    std::u32string marked;
    size_t i = 0;
    for (;;) {
      size_t p = find_caseless(cut, term, i);
      if (p == std::u32string::npos) break;
      marked.append(cut, i, p - i);
      marked.push_back(U'[');
      marked.append(cut, p, term.size());
      marked.push_back(U']');
      i = p + term.size();
    }
    marked.append(cut, i, std::u32string::npos);
    cut = std::move(marked);
  }
  std::string out = text::to_utf8(cut);
  if (start > 0) out = "… " + out;
  if (start + w < clean.size()) out += " …";
  if (out.empty()) return "Treffer im Dateinamen/Pfad";
  return out;
}

SearchHit make_hit(std::string path, std::string filename, int64_t modified_ns, std::string availability,
                   int page_number, const std::string& content, const std::vector<std::string>& marked) {
  SearchHit h;
  h.path = std::move(path);
  h.filename = std::move(filename);
  h.modified_ns = modified_ns;
  h.availability = std::move(availability);
  h.page_number = page_number;
  h.hit = PdfIndex::hit(content.empty() ? h.filename + " " + h.path : content, marked);
  return h;
}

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
      match = "(" + match + ") AND path : " + _fts_quote(folder_text);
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
