#include "util/page_text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "util/text.h"

namespace kx::text {

namespace {

constexpr char32_t kSoftHyphen = 0x00AD;
constexpr char32_t kInvisibleSeparator = 0x2063;

// Ligatures, ĳ, ſ and their kind carry a plain compatibility decomposition and are
// letters; superscripts, fractions, full-width forms and the ellipsis are not taken,
// since they read differently once decomposed.
bool is_compat_letter(char32_t c) {
  if (c < 0x80) return false;
  const auto cp = static_cast<UChar32>(c);
  return u_getIntPropertyValue(cp, UCHAR_DECOMPOSITION_TYPE) == U_DT_COMPAT && u_isalpha(cp);
}

void append_expanded(std::u32string& out, char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) {
    out.push_back(c);
    return;
  }
  icu::UnicodeString u(static_cast<UChar32>(c));
  icu::UnicodeString n = nfkc->normalize(u, status);
  if (U_FAILURE(status)) {
    out.push_back(c);
    return;
  }
  for (int32_t i = 0; i < n.length(); i = n.moveIndex32(i, 1)) out.push_back(static_cast<char32_t>(n.char32At(i)));
}

bool is_word_char(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  return u_isalnum(cp) || u_charType(cp) == U_NON_SPACING_MARK;
}

bool is_line_end_hyphen(char32_t c) { return c == U'-' || c == 0x2010 || c == kSoftHyphen; }

bool is_blank(char32_t c) { return c == U' ' || c == U'\t'; }

// The combining form of an accent that a font without accented letters draws as a glyph
// of its own (TeX: "h¨ochster"); 0 for anything else. The ASCII forms ^ ` ~ are left
// alone: beside letters they are far more often code or formulas than accents.
char32_t combining_of(char32_t c) {
  switch (c) {
    case 0x00A8:  // ¨
      return 0x0308;
    case 0x00B4:  // ´
    case 0x02CA:
      return 0x0301;
    case 0x02CB:  // ˋ
      return 0x0300;
    case 0x02C6:  // ˆ
      return 0x0302;
    case 0x02DC:  // ˜
      return 0x0303;
    case 0x02C7:  // ˇ
      return 0x030C;
    case 0x02DA:  // ˚
      return 0x030A;
    case 0x00B8:  // ¸
      return 0x0327;
    default:
      return 0;
  }
}

// The letter with the accent as one character, or nothing where there is none.
std::optional<char32_t> composed(char32_t letter, char32_t mark) {
  if (!u_isalpha(static_cast<UChar32>(letter))) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  const UChar32 c = nfc->composePair(static_cast<UChar32>(letter), static_cast<UChar32>(mark));
  if (c < 0) return std::nullopt;
  return static_cast<char32_t>(c);
}

void join_accents(std::u32string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char32_t mark = combining_of(s[i]);
    if (mark) {
      // Drawn before its letter, as TeX does; else after it, as some PDFs draw it.
      if (i + 1 < s.size())
        if (auto c = composed(s[i + 1], mark)) {
          out.push_back(*c);
          ++i;
          continue;
        }
      if (!out.empty())
        if (auto c = composed(out.back(), mark)) {
          out.back() = *c;
          continue;
        }
    }
    out.push_back(s[i]);
  }
  s = std::move(out);
}

}  // namespace

std::optional<std::string> joined_accents(std::string_view s) {
  // Every mark is a two-byte sequence led by 0xC2 or 0xCB: most pages hold none and are
  // passed over without decoding.
  if (s.find('\xC2') == std::string_view::npos && s.find('\xCB') == std::string_view::npos) return std::nullopt;
  const std::u32string before = to_u32(s);
  std::u32string after = before;
  join_accents(after);
  if (after == before) return std::nullopt;
  return to_utf8(after);
}

bool has_detached_accent(std::string_view s) { return joined_accents(s).has_value(); }

std::string with_joined_accents(std::string_view s) { return joined_accents(s).value_or(std::string(s)); }

bool needs_searchable_form(std::string_view s) {
  // Runs over every stored page once, when an older database is opened: ASCII, the
  // bulk of it, is passed over without decoding.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t len = p[i] >= 0xF0 ? 4 : p[i] >= 0xE0 ? 3 : 2;
    if (i + len > n) break;
    for (char32_t c : to_u32(s.substr(i, len)))
      if (c == kSoftHyphen || is_compat_letter(c)) return true;
    i += len;
  }
  return false;
}

std::string searchable_page_text(std::string_view raw) {
  std::u32string in;
  for (char32_t c : to_u32(raw)) {
    if (is_compat_letter(c)) append_expanded(in, c);
    else if (c != kInvisibleSeparator) in.push_back(c);
  }
  join_accents(in);
  std::u32string out;
  out.reserve(in.size());
  std::vector<std::u32string> joined;
  for (size_t i = 0; i < in.size(); ++i) {
    const char32_t c = in[i];
    if (!is_line_end_hyphen(c)) {
      out.push_back(c);
      continue;
    }
    // A hyphen after a letter, then only blanks up to the line end, and the next line
    // going on in lower case: the word was split by the typesetter, not by its author.
    size_t j = i + 1;
    while (j < in.size() && is_blank(in[j])) ++j;
    const bool line_end = j < in.size() && in[j] == U'\n';
    size_t k = j + 1;
    while (line_end && k < in.size() && is_blank(in[k])) ++k;
    const bool split = line_end && !out.empty() && u_isalpha(static_cast<UChar32>(out.back())) && k < in.size() &&
                       u_islower(static_cast<UChar32>(in[k]));
    if (split) {
      size_t head = out.size();
      while (head > 0 && is_word_char(out[head - 1])) --head;
      size_t tail = k;
      while (tail < in.size() && is_word_char(in[tail])) ++tail;
      joined.push_back(out.substr(head) + in.substr(k, tail - k));
    }
    // A soft hyphen is only ever a possible break: it is never part of the text.
    if (c != kSoftHyphen) out.push_back(c);
  }
  std::string result = to_utf8(out);
  if (!joined.empty()) {
    result += kJoinedWordsMarker;
    for (size_t i = 0; i < joined.size(); ++i) {
      if (i) result += ' ';
      result += to_utf8(joined[i]);
    }
  }
  return result;
}

std::string_view visible_page_text(std::string_view stored) {
  const size_t p = stored.find(kJoinedWordsMarker);
  return p == std::string_view::npos ? stored : stored.substr(0, p);
}

}  // namespace kx::text
