#pragma once
// The text of a page as it is stored for searching. Typeset PDFs write "fi" as one
// ligature character and split words at line ends; the word index would see
// "ﬁltrations" and "Rechnungs" + "nummer" and never the words the user types.
#include <optional>
#include <string>
#include <string_view>

namespace kx::text {

// Words joined across a line-end hyphen follow the page's own text behind this
// line, so that snippets can leave them out. U+2063 never survives in page text.
inline constexpr std::string_view kJoinedWordsMarker = "\n\u2063";

// True when the text holds a ligature, another letter written as a compatibility form
// or a soft hyphen: searchable_page_text would change it (a page stored before it existed).
bool needs_searchable_form(std::string_view s);

// The text with accents drawn apart from their letters ("h¨ochster") joined to them
// ("höchster"), nothing else changed; nothing when it holds no such accent. For page
// text stored before they were joined.
std::optional<std::string> joined_accents(std::string_view s);

// True when the text holds an accent drawn apart from its letter that
// searchable_page_text joins.
bool has_detached_accent(std::string_view s);

// The text with such accents joined to their letters ("höchster"), nothing else changed:
// for page text stored before they were joined.
std::string with_joined_accents(std::string_view s);

// The page text to store: accents drawn apart from their letter joined to it (¨ ´ ˋ ˆ ˜
// ˇ ˚ ¸ directly before a letter, else directly after one, where the letter with that
// accent exists as one character; a mark standing alone stays), letters written as compatibility forms (ligatures ﬁ ﬂ ﬀ ﬃ ﬄ
// ﬅ ﬆ, ĳ, ſ …) turned into their ordinary letters by the Unicode compatibility
// mapping, soft hyphens and U+2063
// removed, and every word split at a line end ("Rechnungs-" / "nummer") added whole
// behind kJoinedWordsMarker, so the word and its parts are both found.
std::string searchable_page_text(std::string_view raw);

// The page's own text, without the joined words behind the marker.
std::string_view visible_page_text(std::string_view stored);

}  // namespace kx::text
