#include "index/sqlite/fts_query.h"

#include "index/query.h"

namespace kx::index {

std::string fts_quote(const std::string& term) {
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

std::string group(const std::string& term, bool variants, const char* suffix) {
  std::vector<std::string> spellings = variants ? spelling_variants(term) : std::vector<std::string>{term};
  if (spellings.size() == 1) return fts_quote(spellings[0]) + suffix;
  std::string out = "(";
  for (size_t i = 0; i < spellings.size(); ++i) {
    if (i) out += " OR ";
    out += fts_quote(spellings[i]) + suffix;
  }
  return out + ")";
}

std::string all_of(const std::vector<std::string>& terms, bool variants, const char* suffix) {
  std::string match;
  for (const auto& t : terms) {
    if (!match.empty()) match += " AND ";
    match += group(t, variants, suffix);
  }
  return match;
}

}  // namespace

std::string word_match(const std::vector<std::string>& terms, bool variants) { return all_of(terms, variants, "*"); }

std::string substring_match(const std::vector<std::string>& terms, bool variants) {
  return all_of(terms, variants, "");
}

}  // namespace kx::index
