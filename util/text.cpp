/*
 * Decodes UTF-8 into code points, encodes it again, and builds the text helpers for case,
 * whitespace, numbers and terminal output on that. sequence_at alone decides what is well formed;
 * decode and is_valid_utf8 both ask it, so they agree on every byte. Helpers that look at
 * characters go through to_u32 and back through to_utf8, which turns invalid input bytes into
 * U+FFFD. No state is kept between calls.
 */
#include "util/text.h"

#include <cstdio>

#include <charconv>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace kx::text {

std::string casefold(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // Folding is for comparing, not for display: "ß" becomes "ss", so lengths and offsets need not
  // match the input.
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// The code point of the well-formed UTF-8 sequence at p[i], and its length in bytes; a
// length of 0 when the bytes there are not one (a stray byte, a cut sequence, an
// overlong form, a surrogate, beyond U+10FFFF).
std::pair<char32_t, size_t> sequence_at(const unsigned char* p, size_t n, size_t i) {
  const unsigned char c = p[i];
  char32_t cp;
  size_t len;
  if (c < 0x80) return {c, 1};
  // The lead byte's high bits give the length, the mask keeps its payload. A continuation byte in
  // this place matches no form and is refused.
  if ((c >> 5) == 0x6) cp = c & 0x1F, len = 2;
  else if ((c >> 4) == 0xE) cp = c & 0x0F, len = 3;
  else if ((c >> 3) == 0x1E) cp = c & 0x07, len = 4;
  else return {0, 0};
  if (i + len > n) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return {0, 0};
    // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  // Keeps one spelling per character: C0 AF would decode to 0x2F, a slash, but is refused because
  // two bytes must give at least 0x80.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return {0, 0};
  return {cp, len};
}

// Invalid bytes become U+FFFD, or with `drop` nothing at all.
std::u32string decode(std::string_view s, bool drop) {
  std::u32string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const auto [cp, len] = sequence_at(p, n, i);
    if (len == 0) {
      if (!drop) out.push_back(0xFFFD);
      // Skips a single byte, so a good character behind a broken lead is kept: E2 41 gives U+FFFD
      // and then "A".
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace

std::u32string to_u32(std::string_view s) { return decode(s, false); }

// Encodes without checking, so the values must already be valid code points. U+00E4 becomes C3 A4.
std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Counts the bytes that start a character, so "ä" counts once. On malformed text it can differ
// from to_u32: a stray 0x80 counts 0 here and 1 there.
size_t length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// 0x1C to 0x1F count as space here, although the Unicode White_Space property leaves them out.
bool is_space(char32_t c) {
  // Most text is ASCII: no table lookup for it.
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  std::u32string cur;
  for (char32_t c : to_u32(s)) {
    if (is_space(c)) {
      // The empty test swallows runs of spaces and leading ones, so no empty word is produced.
      if (!cur.empty()) out.push_back(to_utf8(cur)), cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(to_utf8(cur));
  return out;
}

std::string strip(std::string_view s) {
  std::u32string u = to_u32(s);
  size_t b = 0, e = u.size();
  while (b < e && is_space(u[b])) ++b;
  while (e > b && is_space(u[e - 1])) --e;
  return to_utf8(std::u32string_view(u).substr(b, e - b));
}

std::u32string collapse_ws_u32(std::string_view s) {
  const std::u32string in = to_u32(s);
  std::u32string out;
  out.reserve(in.size());
  bool pending = false;
  for (char32_t c : in) {
    if (is_space(c)) {
      // A run is only noted; its one space is written when the next visible character arrives.
      // Leading and trailing runs therefore vanish: " a \n b " gives "a b".
      pending = !out.empty();
    } else {
      if (pending) out.push_back(U' ');
      pending = false;
      out.push_back(c);
    }
  }
  return out;
}

std::string collapse_ws(std::string_view s) { return to_utf8(collapse_ws_u32(s)); }

std::string sanitize_utf8(std::string_view s) { return to_utf8(to_u32(s)); }

std::string drop_invalid_utf8(std::string_view s) { return to_utf8(decode(s, true)); }

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const size_t len = sequence_at(p, s.size(), i).second;
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

std::string group_thousands(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    // Built from the last digit: 1234567 grows as "765,432,1" and is reversed at the end, which is
    // why the sign is appended last.
    if (count && count % 3 == 0) out.push_back(',');
    out.push_back(*it);
    ++count;
  }
  if (n < 0) out.push_back('-');
  return {out.rbegin(), out.rend()};
}

std::optional<double> parse_decimal(std::string_view s) {
  const std::string t = strip(s);
  // from_chars does not accept a leading plus, so it is stepped over here.
  const char* begin = t.data() + (!t.empty() && t[0] == '+' ? 1 : 0);
  const char* end = t.data() + t.size();
  if (begin == end || (*begin == '-' && begin != t.data())) return std::nullopt;  // "+-1"
  double v = 0;
  auto [stop, ec] = std::from_chars(begin, end, v);
  // The whole text must be used up: "1,5" stops at the comma and gives nothing, as does a number
  // out of range. "inf" and "nan" do parse.
  if (ec != std::errc() || stop != end) return std::nullopt;
  return v;
}

std::string for_terminal(std::string_view s) {
  std::string out;
  for (char32_t c : to_u32(sanitize_utf8(s))) {
    // Line breaks and tabs are escaped too, so the result stays on one line; ESC shows as \x1B and
    // cannot start a terminal sequence.
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
      out += buf;
    } else if (c >= 0x80 && c <= 0x9F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += to_utf8(std::u32string(1, c));
    }
  }
  return out;
}

}  // namespace kx::text
