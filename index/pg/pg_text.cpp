#include "index/pg/pg_text.h"

#include <unicode/uchar.h>

#include <algorithm>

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

namespace {

// One term with its spellings; empty when it holds no word.
std::string term_group(const std::string& term, bool variants) {
  std::string group;
  for (const auto& v : variants ? spelling_variants(term) : std::vector<std::string>{term}) {
    const std::vector<std::string> words = fts_words(v);
    if (words.empty()) continue;
    if (!group.empty()) group += " | ";
    group += "(" + spelling(words) + ")";
  }
  return group;
}

// A phrase (or a single word) as the local index reads it: each typed word a word
// beginning, a typed word of several words those in a row with only the last a beginning.
using Sequence = std::vector<std::pair<std::string, bool>>;  // lexeme, prefix

constexpr size_t kMostSpellings = 16;
// Nearness is spelled out distance by distance in both orders and every column: fewer
// spellings keep the expression small.
constexpr size_t kMostNearSpellings = 4;

std::vector<Sequence> sequences(const QueryNode& n, bool variants, size_t most) {
  std::vector<Sequence> out{Sequence{}};
  for (const auto& w : n.words) {
    std::vector<Sequence> own;
    for (const auto& v : variants ? spelling_variants(w) : std::vector<std::string>{w}) {
      const std::vector<std::string> words = fts_words(v);
      if (words.empty()) continue;
      Sequence s;
      for (size_t i = 0; i < words.size(); ++i) s.emplace_back(words[i], i + 1 == words.size());
      own.push_back(std::move(s));
    }
    if (own.empty()) return {};
    std::vector<Sequence> next;
    for (const auto& head : out)
      for (const auto& s : own) {
        if (next.size() >= most) break;
        Sequence joined = head;
        joined.insert(joined.end(), s.begin(), s.end());
        next.push_back(std::move(joined));
      }
    out = std::move(next);
  }
  return out;
}

std::string in_column(const Sequence& s, const char* weight) {
  std::string out = "(";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out += " <-> ";
    const std::string suffix = std::string(":") + (s[i].second ? "*" : "") + weight;
    out += lexeme(s[i].first, suffix.c_str());
  }
  return out + ")";
}

constexpr const char* kColumns[] = {"A", "B", "D"};

std::string either(const std::vector<std::string>& alternatives) {
  std::string out;
  for (const auto& a : alternatives) {
    if (a.empty()) continue;
    out += (out.empty() ? "(" : " | ") + a;
  }
  return out.empty() ? out : out + ")";
}

}  // namespace

std::string ts_match(const std::vector<std::string>& terms, bool variants) {
  std::string match;
  for (const auto& term : terms) {
    const std::string group = term_group(term, variants);
    if (group.empty()) return {};
    if (!match.empty()) match += " & ";
    match += "(" + group + ")";
  }
  return match;
}

std::string ts_query(const QueryNode& n, bool variants, const WordExpander* expand) {
  using K = QueryNode::Kind;
  switch (n.kind) {
    case K::Word: {
      std::string g = term_group(n.words[0], variants);
      if (g.empty()) return g;
      if (expand) {
        std::vector<std::string> listed;
        for (const auto& v : variants ? spelling_variants(n.words[0]) : std::vector<std::string>{n.words[0]})
          for (const auto& w : (*expand)(v).forms)
            if (std::find(listed.begin(), listed.end(), w) == listed.end()) listed.push_back(w);
        // A stored word is a whole word: no word beginning.
        for (const auto& w : listed) g += " | " + lexeme(w, "");
      }
      return "(" + g + ")";
    }
    case K::Phrase: {
      std::vector<std::string> alternatives;
      for (const auto& s : sequences(n, variants, kMostSpellings))
        for (const char* w : kColumns) alternatives.push_back(in_column(s, w));
      return either(alternatives);
    }
    case K::Near: {
      // At most `distance` words between the two: the second begins 1 to distance + 1
      // places after the first ends, or the other way round.
      std::vector<std::string> alternatives;
      for (const auto& a : sequences(n.parts[0], variants, kMostNearSpellings))
        for (const auto& b : sequences(n.parts[1], variants, kMostNearSpellings))
          for (const char* w : kColumns)
            for (int d = 1; d <= n.distance + 1; ++d) {
              const std::string op = " <" + std::to_string(d) + "> ";
              alternatives.push_back(in_column(a, w) + op + in_column(b, w));
              alternatives.push_back(in_column(b, w) + op + in_column(a, w));
            }
      return either(alternatives);
    }
    case K::Any: {
      std::vector<std::string> parts;
      for (const auto& p : n.parts) parts.push_back(ts_query(p, variants, expand));
      return either(parts);
    }
    case K::Not:
      return ts_query(n.parts[0], variants, expand);  // said by the group around it
    case K::All: {
      std::string have, lack;
      for (const auto& p : n.parts) {
        const std::string e = ts_query(p.kind == K::Not ? p.parts[0] : p, variants, expand);
        if (p.kind == K::Not) {
          if (!e.empty()) lack += " & !" + e;
        } else {
          if (e.empty()) return {};  // a word that holds no word finds nothing
          have += (have.empty() ? "" : " & ") + e;
        }
      }
      return "(" + have + lack + ")";
    }
  }
  return {};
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
