/*
 * Turns words into the forms an index compares and looks up. A word is folded first, by
 * lower-casing and taking the marks off its letters, and stemming expects that folded form. The
 * remaining functions compare words byte by byte, so both sides must have been folded the same
 * way, and word the German note about cut-off word lists.
 */
#include "index/word_forms.h"

#include <algorithm>

#include <libstemmer.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <memory>

#include "util/text.h"

namespace kx::index {

// Takes the full canonical decomposition and keeps its first code point, but only if nothing
// except non-spacing marks follows. "É" gives E plus an acute accent and so "E"; "ß" has no
// decomposition and stays; a Hangul syllable splits into letters, not marks, and stays whole.
char32_t base_letter(char32_t c) {
  if (c < 0xC0) return c;
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
  if (U_FAILURE(err)) return c;
  icu::UnicodeString parts;
  if (!nfd->getDecomposition(static_cast<UChar32>(c), parts)) return c;
  const UChar32 base = parts.char32At(0);
  for (int32_t i = U16_LENGTH(base); i < parts.length();) {
    const UChar32 mark = parts.char32At(i);
    if (u_charType(mark) != U_NON_SPACING_MARK) return c;
    i += U16_LENGTH(mark);
  }
  return static_cast<char32_t>(base);
}

namespace {

struct StemmerDeleter {
  void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

sb_stemmer* german_stemmer() {
  // A stemmer keeps its state between calls: one per thread.
  thread_local std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer(sb_stemmer_new("german", "UTF_8"));
  return stemmer.get();
}

}  // namespace

std::string folded_word(std::string_view word) {
  // Most words are plain ASCII, where folding is lower case and nothing else.
  if (std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return text::ascii_lower(word);
  std::u32string out;
  for (char32_t c : text::to_u32(word)) {
    // Text may arrive decomposed, "a" followed by a combining diaeresis; dropping the mark makes
    // it fold like the single character "ä".
    if (u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK) continue;
    out.push_back(base_letter(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)))));
  }
  return text::to_utf8(out);
}

std::string word_stem(std::string_view folded) {
  // Counts code points, not bytes: "eß" is three bytes but two letters, so it gets no stem.
  size_t letters = 0;
  for (char32_t c : text::to_u32(folded)) {
    if (u_isdigit(static_cast<UChar32>(c))) return {};
    ++letters;
  }
  if (letters < 3) return {};
  sb_stemmer* stemmer = german_stemmer();
  if (!stemmer) return {};
  const sb_symbol* stem =
      sb_stemmer_stem(stemmer, reinterpret_cast<const sb_symbol*>(folded.data()), static_cast<int>(folded.size()));
  if (!stem) return {};
  // The stem lies in the stemmer's own buffer, which the next call on this thread overwrites,
  // hence the copy. The length is in bytes.
  return std::string(reinterpret_cast<const char*>(stem), static_cast<size_t>(sb_stemmer_length(stemmer)));
}

namespace {

std::string sharp_s_as_ss(std::string_view w) {
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    // ß is these two bytes in UTF-8; the extra step skips the second one.
    if (w.compare(i, 2, "\xC3\x9F") == 0) {
      out += "ss";
      ++i;
    } else {
      out += w[i];
    }
  }
  return out;
}

}  // namespace

bool begins_with_word(std::string_view stored, std::string_view typed) {
  const std::string s = sharp_s_as_ss(stored), t = sharp_s_as_ss(typed);
  return s.compare(0, t.size(), t) == 0 && s.size() >= t.size();
}

bool is_head_part(std::string_view word, std::string_view piece) {
  // The word must be strictly longer, so a word is no head part of itself; this also keeps the
  // subtraction from wrapping.
  return word.size() > piece.size() && word.substr(word.size() - piece.size()) == piece;
}

std::string capped_note(const std::vector<std::string>& pieces) {
  if (pieces.empty()) return {};
  std::string names;
  for (const auto& p : pieces) names += (names.empty() ? "„" : ", „") + p + "“";
  return (pieces.size() == 1 ? "Der Wortteil " + names + " steckt" : "Die Wortteile " + names + " stecken") +
         " in mehr als " + std::to_string(kMostWordsPerPart) + " Wörtern; gesucht wurde in den ersten " +
         std::to_string(kMostWordsPerPart) + ".";
}

}  // namespace kx::index
