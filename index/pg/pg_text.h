#pragma once
// The words of the team index. PostgreSQL's own word parser reads e-mail addresses,
// paths and numbers with dots as one token, where the local word index sees several
// words; both indexes must find the same pages, so the text is cut into words here,
// the way the local word index cuts it (runs of letters and digits, lower case), and
// PostgreSQL gets the words one by one, blank-separated, for its accent folding.
#include <string>
#include <string_view>
#include <vector>

#include "index/query_language.h"
#include "index/word_forms.h"

namespace kx::index {

// The words of `text`, lower case, in order.
std::vector<std::string> fts_words(std::string_view text);
// The same, joined by blanks: what goes into to_tsvector.
std::string fts_word_text(std::string_view text);

// The tsquery text for the search terms: every term a word beginning, a term of several
// words those words in a row within one column (file name, path or text), and with
// `variants` every spelling of a term as an alternative. Empty when a term has no word
// at all (such a term finds nothing, as in the local index).
std::string ts_match(const std::vector<std::string>& terms, bool variants);

// The tsquery text for a parsed query, matching the pages the local word index's
// expression matches: phrases and nearness within one column, exclusions with "!",
// and with an expander each word's other forms as whole words. Empty when the query
// can find nothing.
std::string ts_query(const QueryNode& query, bool variants, const WordExpander* expand = nullptr);

// The words of a folder path as a phrase in the path column; empty when it has none.
std::string path_phrase(const std::string& folder);

}  // namespace kx::index
