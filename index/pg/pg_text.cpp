#include "index/pg/pg_text.h"

#include <unicode/uchar.h>

#include "index/query.h"
#include "util/text.h"

namespace kx::index {

namespace {

// Letters, digits and private-use characters make words; everything else parts them.
bool word_char(char32_t c) {
  const int8_t type = u_charType(static_cast<UChar32>(c));
  switch (type) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_PRIVATE_USE_CHAR:
      return true;
    default:
      return false;
  }
}

// A lexeme in tsquery syntax; words hold no quote, but the quoting does not rely on it.
std::string lexeme(const std::string& word, const char* suffix) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'" + suffix;
}

// One spelling: a single word as prefix; several as a phrase inside one column, which
// the weights tell apart (A file name, B path, D page text).
std::string spelling(const std::vector<std::string>& words) {
  if (words.size() == 1) return lexeme(words[0], ":*");
  std::string out;
  for (const char* weight : {"A", "B", "D"}) {
    if (!out.empty()) out += " | ";
    out += "(";
    for (size_t i = 0; i < words.size(); ++i) {
      if (i) out += " <-> ";
      const std::string suffix = std::string(":") + (i + 1 == words.size() ? "*" : "") + weight;
      out += lexeme(words[i], suffix.c_str());
    }
    out += ")";
  }
  return out;
}

}  // namespace

std::vector<std::string> fts_words(std::string_view text_in) {
  std::vector<std::string> words;
  std::u32string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(text::to_utf8(word));
    word.clear();
  };
  for (char32_t c : text::to_u32(text_in)) {
    if (word_char(c)) word.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    else flush();
  }
  flush();
  return words;
}

std::string fts_word_text(std::string_view text_in) { return text::join(fts_words(text_in), " "); }

std::string ts_match(const std::vector<std::string>& terms, bool variants) {
  std::string match;
  for (const auto& term : terms) {
    std::string group;
    size_t count = 0;
    for (const auto& v : variants ? spelling_variants(term) : std::vector<std::string>{term}) {
      const std::vector<std::string> words = fts_words(v);
      if (words.empty()) continue;
      if (!group.empty()) group += " | ";
      group += "(" + spelling(words) + ")";
      ++count;
    }
    if (count == 0) return {};
    if (!match.empty()) match += " & ";
    match += "(" + group + ")";
  }
  return match;
}

std::string path_phrase(const std::string& folder) {
  std::string out;
  for (const auto& w : fts_words(folder)) {
    if (!out.empty()) out += " <-> ";
    out += lexeme(w, ":B");
  }
  return out;
}

}  // namespace kx::index
