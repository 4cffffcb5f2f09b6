#include "index/query_language.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>

#include "util/text.h"

namespace kx::index {

namespace {

struct Token {
  enum class Kind { Word, Phrase, Open, Close, Or, Not, Near };
  Kind kind;
  std::vector<std::string> words;
  int distance = 0;
};
using TK = Token::Kind;
using NK = QueryNode::Kind;

bool has_word_char(std::string_view s) {
  for (char32_t c : text::to_u32(s))
    if (u_isalnum(static_cast<UChar32>(c))) return true;
  return false;
}

// A typed word as a word beginning: the star a user may add says nothing more, and a
// word without a letter or digit finds nothing and is left out.
std::optional<std::string> word_of(std::string w) {
  while (!w.empty() && w.back() == '*') w.pop_back();
  if (!has_word_char(w)) return std::nullopt;
  return w;
}

// "NAHE/5", "NEAR/12", "NAHE": the distance, or nothing when it is no such operator.
std::optional<int> near_operator(std::string_view w) {
  for (std::string_view name : {std::string_view("NAHE"), std::string_view("NEAR")}) {
    if (w.substr(0, name.size()) != name) continue;
    std::string_view rest = w.substr(name.size());
    if (rest.empty()) return kNearDefault;
    if (rest[0] != '/') return std::nullopt;
    rest.remove_prefix(1);
    int n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return std::clamp(n, 0, kNearMost);
  }
  return std::nullopt;
}

std::vector<Token> tokens_of(std::string_view q) {
  std::vector<Token> out;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t i = 0;
  while (i < q.size()) {
    const char c = q[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    if (c == '(' || c == ')' || c == '|') {
      out.push_back({c == '(' ? TK::Open : c == ')' ? TK::Close : TK::Or, {}});
      ++i;
      continue;
    }
    // A minus in front of a word, a phrase or a group excludes it; a minus alone is nothing.
    if (c == '-') {
      if (i + 1 < q.size() && !is_space(q[i + 1]) && q[i + 1] != ')' && q[i + 1] != '|' && q[i + 1] != '-')
        out.push_back({TK::Not, {}});
      ++i;
      continue;
    }
    if (c == '"') {
      // Up to the closing quote, or to the end where it was forgotten.
      const size_t close = q.find('"', i + 1);
      const std::string_view inside = q.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
      i = close == std::string_view::npos ? q.size() : close + 1;
      Token t{TK::Phrase, {}};
      for (auto& w : text::split_ws(std::string(inside)))
        if (auto word = word_of(w)) t.words.push_back(std::move(*word));
      if (t.words.empty()) {
        // Nothing to exclude either: "-\"\"" is nothing.
        if (!out.empty() && out.back().kind == TK::Not) out.pop_back();
        continue;
      }
      if (t.words.size() == 1) t.kind = TK::Word;
      out.push_back(std::move(t));
      continue;
    }
    size_t end = i;
    while (end < q.size() && !is_space(q[end]) && q[end] != '(' && q[end] != ')' && q[end] != '|' && q[end] != '"')
      ++end;
    const std::string w(q.substr(i, end - i));
    i = end;
    if (w == "ODER" || w == "OR") out.push_back({TK::Or, {}});
    else if (w == "NICHT" || w == "NOT") out.push_back({TK::Not, {}});
    else if (w == "UND" || w == "AND") continue;  // side by side already means both
    else if (auto d = near_operator(w)) out.push_back({TK::Near, {}, *d});
    else if (auto word = word_of(w)) out.push_back({TK::Word, {std::move(*word)}});
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> t) : t_(std::move(t)) {}

  std::optional<QueryNode> parse() {
    std::optional<QueryNode> root = any();
    // What is left after a closing parenthesis without its opening one belongs to the query too.
    bool joined = false;
    while (at_ < t_.size()) {
      ++at_;
      join(root, any(), NK::All, joined);
    }
    return root;
  }

 private:
  bool next_is(TK k) const { return at_ < t_.size() && t_[at_].kind == k; }

  // Adds `next` to `into` as one more part of a group of `kind` that this parse made
  // (`made`), so that a long query becomes one wide group, not a chain as deep as it is
  // long (which every later walk over it would follow, to the end of the stack).
  static void join(std::optional<QueryNode>& into, std::optional<QueryNode> next, NK kind, bool& made) {
    if (!next) return;
    if (!into) {
      into = std::move(next);
      return;
    }
    if (!made || into->kind != kind) {
      QueryNode group{kind, {}, {}, 0};
      group.parts.push_back(std::move(*into));
      into = std::move(group);
      made = true;
    }
    into->parts.push_back(std::move(*next));
  }

  static std::optional<QueryNode> both(std::optional<QueryNode> a, std::optional<QueryNode> b) {
    if (!a) return b;
    if (!b) return a;
    QueryNode n{NK::All, {}, {}, 0};
    n.parts.push_back(std::move(*a));
    n.parts.push_back(std::move(*b));
    return n;
  }

  std::optional<QueryNode> any() {
    std::optional<QueryNode> left = all();
    bool made = false;
    while (next_is(TK::Or)) {
      ++at_;
      // An operator with one side missing is left out.
      join(left, all(), NK::Any, made);
    }
    return left;
  }

  std::optional<QueryNode> all() {
    std::optional<QueryNode> out;
    bool made = false;
    while (at_ < t_.size() && !next_is(TK::Or) && !next_is(TK::Close)) {
      const size_t before = at_;
      std::optional<QueryNode> n = near();
      if (at_ == before) ++at_;  // a stray operator: skipped
      join(out, std::move(n), NK::All, made);
    }
    return out;
  }

  std::optional<QueryNode> near() {
    std::optional<QueryNode> left = unary();
    bool made = false;
    while (next_is(TK::Near)) {
      const int distance = t_[at_++].distance;
      std::optional<QueryNode> right = unary();
      if (!left || !right) {
        if (!left) left = std::move(right);
        continue;
      }
      auto single = [](const QueryNode& n) { return n.kind == NK::Word || n.kind == NK::Phrase; };
      if (!single(*left) || !single(*right)) {
        // Nearness of groups or exclusions has no sensible reading: both must be there.
        join(left, std::move(right), NK::All, made);
        continue;
      }
      QueryNode n{NK::Near, {}, {}, distance};
      n.parts.push_back(std::move(*left));
      n.parts.push_back(std::move(*right));
      left = std::move(n);
    }
    return left;
  }

  std::optional<QueryNode> unary() {
    // Exclusions in a row are counted, not nested: "NICHT -a" is a.
    bool negated = false;
    while (next_is(TK::Not)) {
      ++at_;
      negated = !negated;
    }
    // Parentheses deeper than any query needs are read as if they were not there, so
    // that no input can nest the parse (and everything after it) without end.
    while (depth_ >= kMaxNesting && next_is(TK::Open)) ++at_;
    if (at_ >= t_.size()) return std::nullopt;
    std::optional<QueryNode> inner = primary();
    if (!inner || !negated) return inner;
    if (inner->kind == NK::Not) return std::move(inner->parts[0]);
    QueryNode n{NK::Not, {}, {}, 0};
    n.parts.push_back(std::move(*inner));
    return n;
  }

  std::optional<QueryNode> primary() {
    const Token& t = t_[at_];
    switch (t.kind) {
      case TK::Open: {
        ++at_;
        ++depth_;
        std::optional<QueryNode> inner = any();
        --depth_;
        if (next_is(TK::Close)) ++at_;  // a missing one closes at the end
        return inner;
      }
      case TK::Word:
      case TK::Phrase:
        ++at_;
        return QueryNode{t.kind == TK::Word ? NK::Word : NK::Phrase, t.words, {}, 0};
      default:
        return std::nullopt;  // an operator without its left side
    }
  }

  static constexpr int kMaxNesting = 32;
  std::vector<Token> t_;
  size_t at_ = 0;
  int depth_ = 0;
};

// Whether the node names pages by what they hold, as opposed to only by what they lack.
bool positive(const QueryNode& n) {
  switch (n.kind) {
    case NK::Not:
      return false;
    case NK::All:
      for (const auto& p : n.parts)
        if (positive(p)) return true;
      return false;
    default:
      return true;
  }
}

// Flattens nested groups of the same kind, and leaves out what an index cannot look
// for: an either-or side that only excludes ("a ODER -b" reads as "a").
std::optional<QueryNode> tidy(QueryNode n) {
  if (n.kind == NK::Not) {
    auto inner = tidy(std::move(n.parts[0]));
    // Excluding a group that itself only excludes ("-(-a -b)") names no pages an index
    // can look for: it is left out.
    if (!inner || !positive(*inner)) return std::nullopt;
    n.parts[0] = std::move(*inner);
    return n;
  }
  if (n.kind != NK::All && n.kind != NK::Any) return n;
  std::vector<QueryNode> parts;
  for (auto& p : n.parts) {
    auto t = tidy(std::move(p));
    if (!t) continue;
    if (n.kind == NK::Any && !positive(*t)) continue;
    if (t->kind == n.kind) {
      for (auto& q : t->parts) parts.push_back(std::move(q));
    } else {
      parts.push_back(std::move(*t));
    }
  }
  if (parts.empty()) return std::nullopt;
  if (parts.size() == 1) return std::move(parts[0]);
  n.parts = std::move(parts);
  return n;
}

void collect_marked(const QueryNode& n, std::vector<std::string>& out) {
  if (n.kind == NK::Not) return;
  out.insert(out.end(), n.words.begin(), n.words.end());
  for (const auto& p : n.parts) collect_marked(p, out);
}

}  // namespace

Query parse_query(std::string_view typed) {
  Query q;
  std::optional<QueryNode> root = Parser(tokens_of(typed)).parse();
  if (root) root = tidy(std::move(*root));
  if (!root) return q;
  if (!positive(*root)) {
    q.problem =
        "Die Suche schließt nur Wörter aus und kann so keine Seite finden. Bitte mindestens ein Wort angeben, "
        "das auf der Seite stehen soll, z. B. „drucker -netzwerk“.";
    return q;
  }
  collect_marked(*root, q.marked);
  if (root->kind == NK::Word) q.plain_words = root->words;
  if (root->kind == NK::All) {
    bool words_only = true;
    for (const auto& p : root->parts) words_only = words_only && p.kind == NK::Word;
    if (words_only)
      for (const auto& p : root->parts) q.plain_words.push_back(p.words[0]);
  }
  q.root = std::move(root);
  return q;
}

std::optional<SearchOrder> search_order_from(std::string_view name) {
  if (name == "relevance") return SearchOrder::Relevance;
  if (name == "index") return SearchOrder::Index;
  if (name == "date") return SearchOrder::Date;
  return std::nullopt;
}

std::string_view search_order_name(SearchOrder order) {
  switch (order) {
    case SearchOrder::Relevance:
      return "relevance";
    case SearchOrder::Date:
      return "date";
    default:
      return "index";
  }
}

}  // namespace kx::index
