// Result snippets: the text shown is the page's own visible text, cut to the width
// starting 60 characters before the first hit, with only marks and ellipses added,
// always valid UTF-8, and every mark opens at a word beginning.
#include <fuzzer/FuzzedDataProvider.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <string>
#include <vector>

#include "index/snippet.h"
#include "tests/fuzz/fuzz_support.h"
#include "util/page_text.h"
#include "util/text.h"

using namespace kx;

namespace {

std::u32string without_marks(std::u32string s) {
  std::erase_if(s, [](char32_t c) { return c == U'[' || c == U']'; });
  return s;
}

// Where the first hit begins: the first place the search's rule marks.
size_t first_hit(const std::u32string& clean, const std::vector<std::string>& terms) {
  const auto first = index::mark_ranges(clean, terms, {}, 0, std::u32string::npos, true);
  return first.empty() ? 0 : first[0].begin;
}

bool word_char(char32_t c) { return u_isalnum(static_cast<UChar32>(c)) || u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int width = in.ConsumeIntegralInRange<int>(0, 300);
  std::vector<std::string> terms(in.ConsumeIntegralInRange<size_t>(0, 4));
  for (auto& t : terms) t = in.ConsumeRandomLengthString(24);
  const std::string page = in.ConsumeRemainingBytesAsString();

  const std::string out = index::snippet(page, terms, width);
  KX_FUZZ_CHECK(fuzz::valid_utf8(out), out);

  const std::u32string clean = text::to_u32(text::collapse_ws(text::visible_page_text(page)));
  const size_t w = static_cast<size_t>(width);
  const size_t hit = first_hit(clean, terms);
  const size_t start = hit > 60 ? hit - 60 : 0;
  const std::u32string expected = start < clean.size() ? clean.substr(start, w) : std::u32string();
  const bool cut_before = start > 0, cut_after = start + w < clean.size();
  if (expected.empty() && !cut_before && !cut_after) {
    KX_FUZZ_CHECK(out == "Treffer im Dateinamen/Pfad", out);
    return 0;
  }

  std::u32string shown = text::to_u32(out);
  const std::u32string lead = U"… ", tail = U" …";
  if (cut_before) {
    KX_FUZZ_CHECK(shown.starts_with(lead), out);
    shown.erase(0, lead.size());
  }
  if (cut_after) {
    KX_FUZZ_CHECK(shown.size() >= tail.size() && shown.ends_with(tail), out);
    shown.erase(shown.size() - tail.size());
  }
  KX_FUZZ_CHECK(without_marks(shown) == without_marks(expected),
                "shown: " + text::to_utf8(shown) + "\nexpected: " + text::to_utf8(expected));

  // Marks nest but never cross or stay open when neither the page nor a term brings brackets.
  const auto has_bracket = [](const std::string& s) { return s.find_first_of("[]") != std::string::npos; };
  if (!has_bracket(page) && std::none_of(terms.begin(), terms.end(), has_bracket)) {
    int depth = 0;
    for (char32_t c : shown) {
      if (c == U'[') ++depth;
      if (c == U']') KX_FUZZ_CHECK(--depth >= 0, out);
    }
    KX_FUZZ_CHECK(depth == 0, out);
    // A mark never opens inside a word: before it stands no letter or digit of the page.
    for (size_t i = 0; i < shown.size(); ++i)
      if (shown[i] == U'[' && i > 0) KX_FUZZ_CHECK(!word_char(shown[i - 1]), out);
  }
  return 0;
}
