#pragma once
// How the words a user types become FTS5 match expressions: every term a word
// beginning (or, for word parts, a piece anywhere in a word), each with the usual
// German spellings of its umlauts and ß.
#include <string>
#include <vector>

#include "index/query_language.h"
#include "index/word_forms.h"

namespace kx::index {

// A term as one FTS5 string, taken literally.
std::string fts_quote(const std::string& term);

// Every term as word beginning, each with its spellings when `variants` is on:
// ("strasse"* OR "straße"*) AND "köln"*.
std::string word_match(const std::vector<std::string>& terms, bool variants);

// A parsed query as an FTS5 expression over every column: words as word beginnings
// (and, with an expander, the stored words they stand for), phrases as phrases of word
// beginnings, exclusions with NOT, nearness with NEAR.
std::string fts_match(const QueryNode& query, bool variants, const WordExpander* expand = nullptr,
                      WordReach reach = WordReach::Everything);

}  // namespace kx::index
