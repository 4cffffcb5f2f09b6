#pragma once
// The line a hit shows: the page text around the first matched word, every matched
// word in brackets, the same for every index.
#include <cstdint>
#include <string>
#include <vector>

#include "index/index_types.h"

namespace kx::index {

// The text around the first of `terms` (case folded), each of them marked "[…]", about
// `width` characters; "Treffer im Dateinamen/Pfad" when the page has no text. `forms`
// are other forms of the typed words as the word index keeps them (lower case, no
// diacritics): each is marked where it stands as a whole word, whatever its marks.
std::string snippet(const std::string& text, const std::vector<std::string>& terms, int width = 210,
                    const std::vector<std::string>& forms = {});

// A hit of a page row as every index returns it: the snippet of the page's text, or of
// file name and path when the page has none.
SearchHit make_hit(std::string path, std::string filename, int64_t modified_ns, std::string availability,
                   int page_number, const std::string& content, const std::vector<std::string>& marked,
                   const std::vector<std::string>& forms = {});

}  // namespace kx::index
