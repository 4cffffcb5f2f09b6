#include "index/snippet.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "index/word_forms.h"
#include "util/page_text.h"
#include "util/text.h"

namespace kx::index {

namespace {

// What the word index counts as a word: letters and digits, with their combining marks.
bool word_char(char32_t c) {
  return u_isalnum(static_cast<UChar32>(c)) || u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK;
}

// How many characters of `word` make up the first `bytes` bytes of its folded form.
size_t chars_for_prefix(const std::u32string& word, size_t bytes) {
  for (size_t k = 1; k <= word.size(); ++k)
    if (folded_word(text::to_utf8(word.substr(0, k))).size() >= bytes) return k;
  return word.size();
}

std::vector<std::string> folded_all(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    std::string f = folded_word(w);
    if (!f.empty() && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

std::vector<MarkRange> mark_ranges(const std::u32string& text, const std::vector<std::string>& beginnings,
                                   const std::vector<std::string>& words, size_t from, size_t upto, bool first_only) {
  std::vector<MarkRange> out;
  const std::vector<std::string> starts = folded_all(beginnings), whole = folded_all(words);
  if (starts.empty() && whole.empty()) return out;
  const size_t n = std::min(text.size(), upto);
  // A word cut by `from` is read from its own beginning: a match is one at a word beginning.
  size_t i = std::min(from, text.size());
  while (i > 0 && i < text.size() && word_char(text[i]) && word_char(text[i - 1])) --i;
  while (i < n) {
    if (!word_char(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && word_char(text[j])) ++j;
    const std::u32string word = text.substr(i, j - i);
    const std::string folded = folded_word(text::to_utf8(word));
    size_t begin = 0, len = 0;
    size_t longest = 0;
    for (const auto& b : starts)
      if (folded.compare(0, b.size(), b) == 0 && folded.size() >= b.size()) longest = std::max(longest, b.size());
    if (longest) {
      len = chars_for_prefix(word, longest);
    } else if (std::find(whole.begin(), whole.end(), folded) != whole.end()) {
      // A word found for a word part shows the part ("Rechnungs[nummer]"); another form
      // of a word is marked whole.
      size_t at = std::string::npos, part = 0;
      for (const auto& b : starts) {
        const size_t p = folded.find(b);
        if (p != std::string::npos && b.size() > part) {
          at = p;
          part = b.size();
        }
      }
      if (at != std::string::npos) {
        begin = chars_for_prefix(word, at);
        if (folded_word(text::to_utf8(word.substr(0, begin))).size() != at) begin = 0, len = word.size();
        else len = chars_for_prefix(word, at + part) - begin;
      } else {
        len = word.size();
      }
    }
    if (len && i >= from) {
      out.push_back({i + begin, std::min(i + begin + len, n)});
      if (first_only) return out;
    }
    i = j;
  }
  return out;
}

std::function<std::vector<std::pair<size_t, size_t>>(const std::u32string& line)> mark_finder(Marks marks) {
  return [marks = std::move(marks)](const std::u32string& line) {
    std::vector<std::pair<size_t, size_t>> out;
    for (const MarkRange& r : mark_ranges(line, marks.beginnings, marks.words)) out.emplace_back(r.begin, r.end);
    return out;
  };
}

std::string snippet(const std::string& text_in, const std::vector<std::string>& terms, int width,
                    const std::vector<std::string>& forms) {
  const std::u32string clean = text::collapse_ws_u32(text::visible_page_text(text_in));
  // Cut around the first place the search matched: a word beginning with a typed word (or
  // one of its spellings), or one of the other forms found for it.
  const std::vector<MarkRange> first = mark_ranges(clean, terms, forms, 0, std::u32string::npos, true);
  const size_t pos = first.empty() ? 0 : first[0].begin;
  const size_t w = static_cast<size_t>(std::max(0, width));
  const size_t start = pos > 60 ? pos - 60 : 0;
  std::u32string cut;
  if (start < clean.size()) {
    size_t at = start;
    for (const MarkRange& r : mark_ranges(clean, terms, forms, start, start + w, false)) {
      cut.append(clean, at, r.begin - at);
      cut.push_back(U'[');
      cut.append(clean, r.begin, r.end - r.begin);
      cut.push_back(U']');
      at = r.end;
    }
    cut.append(clean, at, std::min(clean.size(), start + w) - at);
  }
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
