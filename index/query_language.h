#pragma once
// What a user types into the search field, read as a small language that every index
// turns into its own match expression:
//   "genaue Wortfolge"        the words in this order, each a word beginning
//   a ODER b, a OR b, a | b   either side
//   NICHT a, NOT a, -a        no page holding a word beginning so
//   a NAHE/5 b, a NEAR/5 b    both, at most 5 words apart, in either order
//   ( … )                     grouping; words side by side must all be there
// Operators count only in capitals ("oder" is a word), and `wort*` is a word beginning
// as every word is. Nothing typed is ever an error: an unbalanced quote or parenthesis,
// a lone operator or a lone "-" is read in the most likely way.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::index {

struct QueryNode {
  enum class Kind { Word, Phrase, All, Any, Not, Near };
  Kind kind = Kind::Word;
  std::vector<std::string> words;  // Word: one; Phrase: two or more, in order
  std::vector<QueryNode> parts;    // All, Any: two or more; Not: one; Near: two (a Word or a Phrase each)
  int distance = 0;                // Near: the most words between the two
};

inline constexpr int kNearDefault = 10;
inline constexpr int kNearMost = 50;

struct Query {
  std::optional<QueryNode> root;  // nothing: nothing to look for
  // The words whose places a snippet and the preview mark: all but the excluded ones.
  std::vector<std::string> marked;
  // The words, when the query is words side by side and nothing else ("datei öffnen"),
  // which every index has always understood (and the substring index for word parts
  // still reads alone); ranked higher where they stand as a phrase.
  std::vector<std::string> plain_words;
  // German, when the query as typed cannot find a page (only exclusions).
  std::string problem;
  bool plain() const { return !plain_words.empty(); }
};

Query parse_query(std::string_view typed);

// The order of the hits the user chose.
enum class SearchOrder { Index, Relevance, Date };

// "relevance", "index", "date"; nothing for any other text.
std::optional<SearchOrder> search_order_from(std::string_view name);
std::string_view search_order_name(SearchOrder order);

}  // namespace kx::index
