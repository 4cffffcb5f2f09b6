#include "index/snippet.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "index/word_forms.h"
#include "util/page_text.h"
#include "util/text.h"

namespace kx::index {

namespace {

// Position of `needle` in `hay` comparing simple case folds, from `from`; npos when absent.
size_t find_caseless(const std::u32string& hay, const std::u32string& needle, size_t from) {
  if (needle.empty() || needle.size() > hay.size()) return std::u32string::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() &&
           u_foldCase(static_cast<UChar32>(hay[i + k]), U_FOLD_CASE_DEFAULT) ==
               u_foldCase(static_cast<UChar32>(needle[k]), U_FOLD_CASE_DEFAULT))
      ++k;
    if (k == needle.size()) return i;
  }
  return std::u32string::npos;
}

char32_t plain(char32_t c) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(base_letter(c)), U_FOLD_CASE_DEFAULT));
}

bool word_char(char32_t c) { return u_isalnum(static_cast<UChar32>(c)); }

// Position of `word` standing as a whole word in `hay`, comparing letters without their
// marks and case, from `from`; npos when absent.
size_t find_whole_word(const std::u32string& hay, const std::u32string& word, size_t from) {
  if (word.empty() || word.size() > hay.size()) return std::u32string::npos;
  for (size_t i = from; i + word.size() <= hay.size(); ++i) {
    if (i > 0 && word_char(hay[i - 1])) continue;
    if (i + word.size() < hay.size() && word_char(hay[i + word.size()])) continue;
    size_t k = 0;
    while (k < word.size() && plain(hay[i + k]) == plain(word[k])) ++k;
    if (k == word.size()) return i;
  }
  return std::u32string::npos;
}

// The page's letters without marks and case, and where words stand, made once for all
// the forms looked for (the page has thousands of characters, a search several forms).
class PlainPage {
 public:
  // Of the first `upto` characters and the one after them.
  PlainPage(const std::u32string& text, size_t upto) : text_(text) {
    const size_t n = std::min(text.size(), upto + 1);
    plain_.reserve(n);
    word_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      plain_.push_back(plain(text[i]));
      word_.push_back(word_char(text[i]));
    }
  }
  // Where `word` first stands as a whole word, starting before `before`; npos if nowhere.
  size_t find(const std::u32string& word, size_t before) const {
    const size_t n = text_.size();
    if (word.empty() || word.size() > n) return std::u32string::npos;
    std::u32string want;
    for (char32_t c : word) want.push_back(plain(c));
    for (size_t i = 0; i < before && i + word.size() <= n; ++i) {
      if (i > 0 && word_[i - 1]) continue;
      const size_t end = i + word.size();
      if (end < n && (end < word_.size() ? word_[end] != 0 : word_char(text_[end]))) continue;
      size_t k = 0;
      while (k < want.size() && at(i + k) == want[k]) ++k;
      if (k == want.size()) return i;
    }
    return std::u32string::npos;
  }

 private:
  char32_t at(size_t i) const { return i < plain_.size() ? plain_[i] : plain(text_[i]); }
  const std::u32string& text_;
  std::u32string plain_;
  std::vector<char> word_;
};

// The first place of any of the case-folded `terms` in `clean`, in characters; npos if
// none. The page is folded a stretch at a time: the word mostly stands early, and a
// place found is sure once no term starting before it could reach past the stretch.
size_t first_term_place(const std::u32string& clean, const std::vector<std::string>& terms) {
  size_t longest = 0;
  for (const auto& t : terms) longest = std::max(longest, t.size());
  if (longest == 0) return std::u32string::npos;
  for (size_t stretch = 1024;; stretch *= 4) {
    const bool whole = stretch >= clean.size();
    const std::string folded = text::casefold(text::to_utf8(whole ? clean : clean.substr(0, stretch)));
    size_t best = std::string::npos;
    for (const auto& t : terms)
      if (!t.empty()) best = std::min(best, folded.find(t));
    if (whole || (best != std::string::npos && best + longest <= folded.size())) {
      if (best == std::string::npos) return std::u32string::npos;
      // The place in characters, as the cut counts.
      size_t chars = 0;
      for (size_t b = 0; b < best; ++b) chars += (static_cast<unsigned char>(folded[b]) & 0xC0) != 0x80;
      return chars;
    }
  }
}

// `text` with every place `find` finds `term` at put in brackets.
std::u32string marked_everywhere(const std::u32string& text, const std::u32string& term,
                                 size_t (*find)(const std::u32string&, const std::u32string&, size_t)) {
  std::u32string marked;
  size_t i = 0;
  for (;;) {
    const size_t p = find(text, term, i);
    if (p == std::u32string::npos) break;
    marked.append(text, i, p - i);
    marked.push_back(U'[');
    marked.append(text, p, term.size());
    marked.push_back(U']');
    i = p + term.size();
  }
  marked.append(text, i, std::u32string::npos);
  return marked;
}

}  // namespace

std::string snippet(const std::string& text_in, const std::vector<std::string>& terms, int width,
                    const std::vector<std::string>& forms) {
  // Every hit of a search makes one: the page is decoded once and the terms are looked
  // for in the folded page's bytes.
  const std::u32string clean = text::collapse_ws_u32(text::visible_page_text(text_in));
  std::vector<std::string> folded_terms;
  for (const auto& t : terms) folded_terms.push_back(text::casefold(t));
  size_t pos = first_term_place(clean, folded_terms);
  if (!forms.empty()) {
    // Only a form before the typed word's place moves the cut.
    size_t longest = 0;
    for (const auto& f : forms) longest = std::max(longest, f.size());
    const PlainPage page(clean, pos == std::u32string::npos ? clean.size() : pos + longest);
    for (const auto& f : forms) {
      const size_t p = page.find(text::to_u32(f), pos == std::u32string::npos ? clean.size() : pos);
      if (p != std::u32string::npos) pos = std::min(pos, p);
    }
  }
  if (pos == std::u32string::npos) pos = 0;
  const size_t w = static_cast<size_t>(std::max(0, width));
  const size_t start = pos > 60 ? pos - 60 : 0;
  std::u32string cut = start < clean.size() ? clean.substr(start, w) : std::u32string();

  // The forms first, so that a typed term inside one is marked inside its brackets.
  for (const auto& f : forms) cut = marked_everywhere(cut, text::to_u32(f), find_whole_word);

  std::vector<std::u32string> order;
  for (const auto& t : terms) order.push_back(text::to_u32(t));
  std::stable_sort(order.begin(), order.end(),
                   [](const std::u32string& a, const std::u32string& b) { return a.size() > b.size(); });
  for (const auto& term : order)
    if (!term.empty()) cut = marked_everywhere(cut, term, find_caseless);
  std::string out = text::to_utf8(cut);
  if (start > 0) out = "… " + out;
  if (start + w < clean.size()) out += " …";
  if (out.empty()) return "Treffer im Dateinamen/Pfad";
  return out;
}

SearchHit make_hit(std::string path, std::string filename, int64_t modified_ns, std::string availability,
                   int page_number, const std::string& content, const std::vector<std::string>& marked,
                   const std::vector<std::string>& forms) {
  SearchHit h;
  h.path = std::move(path);
  h.filename = std::move(filename);
  h.modified_ns = modified_ns;
  h.availability = std::move(availability);
  h.page_number = page_number;
  h.hit = snippet(content.empty() ? h.filename + " " + h.path : content, marked, 210, forms);
  return h;
}

}  // namespace kx::index
