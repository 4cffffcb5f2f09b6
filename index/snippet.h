#pragma once
// The line a hit shows: the page text around the first matched word, every matched
// word in brackets, the same for every index.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include "index/index_types.h"

namespace kx::index {

// A stretch of a text to mark, in characters: [begin, end).
struct MarkRange {
  size_t begin, end;
};

// Where a search matched in `text`, by the rule the word index matches by: a word
// (letters and digits) whose folded form (lower case, no diacritics) begins with one of
// `beginnings` (the typed words with their spellings; marked over that beginning, the
// longest one), or is one of `words` (other forms and the words holding a word part, as
// the word list keeps them; marked whole). A letter sequence inside a word is no match.
// From `from` (a word it cuts is judged from its own beginning) to `upto`, in order;
// with `first_only` the first one only.
std::vector<MarkRange> mark_ranges(const std::u32string& text, const std::vector<std::string>& beginnings,
                                   const std::vector<std::string>& words, size_t from = 0,
                                   size_t upto = std::u32string::npos, bool first_only = false);

// What a search marks: the two lists of mark_ranges.
struct Marks {
  std::vector<std::string> beginnings;
  std::vector<std::string> words;
};
// mark_ranges over one line of text, as the preview frames it.
std::function<std::vector<std::pair<size_t, size_t>>(const std::u32string& line)> mark_finder(Marks marks);

// The text around the first place the search matched (mark_ranges, with `terms` as the
// beginnings and `forms` as the whole words), each place marked "[…]", about `width`
// characters from 60 before it; "Treffer im Dateinamen/Pfad" when the page has no text.
std::string snippet(const std::string& text, const std::vector<std::string>& terms, int width = 210,
                    const std::vector<std::string>& forms = {});

// A hit of a page row as every index returns it: the snippet of the page's text, or of
// file name and path when the page has none.
SearchHit make_hit(std::string path, std::string filename, int64_t modified_ns, std::string availability,
                   int page_number, const std::string& content, const std::vector<std::string>& marked,
                   const std::vector<std::string>& forms = {});

}  // namespace kx::index
