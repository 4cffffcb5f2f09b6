/*
 * Builds the text of FTS5 match expressions, either from a flat list of terms or from a parsed
 * query tree. The flat way joins one group of spellings per term with AND; the tree way calls
 * itself for nested nodes and puts the operators between the results. On both ways the user's
 * words pass through the same quoting, so operators typed as words stay plain text. Alternatives
 * are put in parentheses before they are combined further, which keeps operator precedence from
 * regrouping them.
 */
#include "index/sqlite/fts_query.h"

#include <algorithm>

#include "index/query.h"

namespace kx::index {

// Doubling a quote is how FTS5 escapes it inside a string: a"b becomes "a""b".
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

// The suffix goes after the closing quote, since a star inside the string would be plain text and
// not mark a word beginning.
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

namespace {

// A phrase's spellings are the combinations of its words' spellings, as many as a
// single word may have.
constexpr size_t kMostSpellings = 16;

// Starts from one empty head, so the first word's spellings become the first heads, and each
// further word multiplies them up to the limit. Three words of three spellings each give 3, then
// 9, then 16 of the 27 combinations; those of the earlier heads are kept.
std::vector<std::string> phrase_spellings(const QueryNode& n, bool variants) {
  std::vector<std::string> out{""};
  for (const auto& w : n.words) {
    const std::vector<std::string> own = variants ? spelling_variants(w) : std::vector<std::string>{w};
    std::vector<std::string> next;
    for (const auto& head : out)
      for (const auto& s : own) {
        if (next.size() >= kMostSpellings) break;
        next.push_back(head + (head.empty() ? "" : " + ") + fts_quote(s) + "*");
      }
    out = std::move(next);
  }
  return out;
}

std::string any_of(const std::vector<std::string>& alternatives) {
  if (alternatives.size() == 1) return alternatives[0];
  std::string out = "(";
  for (size_t i = 0; i < alternatives.size(); ++i) out += (i ? " OR " : "") + alternatives[i];
  return out + ")";
}

}  // namespace

namespace {

// The typed spellings come first as word beginnings, then the expander's stored words as whole
// words. Different spellings can lead to the same stored word, so each is listed once. The inner
// words join just at the widest reach.
std::string word_alternatives(const std::string& term, bool variants, const WordExpander* expand, WordReach reach) {
  const std::vector<std::string> spellings = variants ? spelling_variants(term) : std::vector<std::string>{term};
  std::vector<std::string> out;
  for (const auto& s : spellings) out.push_back(fts_quote(s) + "*");
  if (expand && reach != WordReach::AsTyped) {
    std::vector<std::string> listed;
    auto add = [&](const std::vector<std::string>& words) {
      for (const auto& w : words)
        if (std::find(listed.begin(), listed.end(), w) == listed.end()) listed.push_back(w);
    };
    for (const auto& s : spellings) {
      const WordExpansion& e = (*expand)(s);
      add(e.forms);
      add(e.heads);
      if (reach == WordReach::Everything) add(e.inner);
    }
    // A stored word is a whole word of the index: no word beginning.
    for (const auto& w : listed) out.push_back(fts_quote(w));
  }
  return any_of(out);
}

}  // namespace

std::string fts_match(const QueryNode& n, bool variants, const WordExpander* expand, WordReach reach) {
  using K = QueryNode::Kind;
  switch (n.kind) {
    case K::Word:
      return word_alternatives(n.words[0], variants, expand, reach);
    case K::Phrase:
      return any_of(phrase_spellings(n, variants));
    case K::Near: {
      std::vector<std::string> near;
      for (const auto& a : phrase_spellings(n.parts[0], variants))
        for (const auto& b : phrase_spellings(n.parts[1], variants))
          if (near.size() < kMostSpellings)
            near.push_back("NEAR(" + a + " " + b + ", " + std::to_string(n.distance) + ")");
      // Every spelling of one side is paired with every spelling of the other until 16 pairs
      // stand, because NEAR takes phrases and not an OR group.
      return any_of(near);
    }
    case K::Any: {
      std::vector<std::string> parts;
      for (const auto& p : n.parts) parts.push_back(fts_match(p, variants, expand, reach));
      return any_of(parts);
    }
    case K::Not:
      return fts_match(n.parts[0], variants, expand, reach);  // said by the group around it
    case K::All: {
      // NOT in FTS5 stands between two operands, so exclusions are gathered apart and put after
      // the wanted parts, wherever they were typed: a, not b, c becomes (("a"*) AND ("c"*) NOT
      // ("b"*)) when each word has one spelling and no expansion.
      std::string have, lack;
      for (const auto& p : n.parts) {
        if (p.kind == K::Not) {
          lack += " NOT (" + fts_match(p.parts[0], variants, expand, reach) + ")";
        } else {
          have += (have.empty() ? "(" : " AND (") + fts_match(p, variants, expand, reach) + ")";
        }
      }
      return "(" + have + lack + ")";
    }
  }
  return {};
}


}  // namespace kx::index
