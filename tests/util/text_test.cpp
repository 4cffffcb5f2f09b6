/*
 * Pins down with literal inputs and outputs how the text helpers fold case, treat Unicode white
 * space, handle broken UTF-8, group digits and escape controls, and which German dates are
 * accepted. The cases share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "util/text.h"
#include "util/timefmt.h"

using namespace kx;

TEST(Text, CaseFoldingIsFullUnicodeFolding) {
  EXPECT_EQ(text::casefold("Straße ÄRGER"), "strasse ärger");
  EXPECT_EQ(text::ascii_lower("ÄBC"), "Äbc");
}

TEST(Text, WhiteSpaceHandlingCountsCodePoints) {
  EXPECT_EQ(text::split_ws("  a\u00a0b\n\tc  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(text::collapse_ws("\n Größe \r\n  und\tMaß "), "Größe und Maß");
  EXPECT_EQ(text::length("Größe"), 5u);
  EXPECT_EQ(text::strip("\u2003 x \n"), "x");
}

TEST(Text, InvalidUtf8IsReplacedNotPropagated) {
  // The literal is split because a hex escape swallows every hex digit after it, so an unbroken
  // "\xffb" would be one escape.
  std::string bad = "a\xff" "b\xc3";
  EXPECT_EQ(text::sanitize_utf8(bad), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(text::drop_invalid_utf8(bad), "ab");
  // \xdf opens a two-byte sequence, but the e after it continues nothing: only \xdf goes. The
  // surrogate loses all three bytes.
  EXPECT_EQ(text::drop_invalid_utf8("Gr\xc3\xb6\xdf" "e \xed\xa0\x80!"), "Grö" "e !");
  for (const char* ok : {"", "Größe 😀 €", "\xf4\x8f\xbf\xbf"}) EXPECT_TRUE(text::is_valid_utf8(ok)) << ok;
  // a stray byte, a cut sequence, a surrogate, an overlong slash, beyond U+10FFFF
  for (const char* bad : {"a\xff", "b\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(text::is_valid_utf8(bad)) << bad;
}

TEST(Text, ThousandsUseCommaWhateverTheLocale) {
  EXPECT_EQ(text::group_thousands(0), "0");
  EXPECT_EQ(text::group_thousands(999), "999");
  EXPECT_EQ(text::group_thousands(1234567), "1,234,567");
}

TEST(TimeFormat, GermanDatesAreValidated) {
  auto d = timefmt::parse_german_date("5.3.2024");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->day, 5);
  EXPECT_EQ(d->month, 3);
  EXPECT_TRUE(timefmt::parse_german_date("29.02.2024"));
  for (const char* bad : {"29.02.2023", "32.1.2024", "1.13.2024", "2024-03-05", "5.3.2024x", ""})
    EXPECT_FALSE(timefmt::parse_german_date(bad)) << bad;
  // 19 characters hold a date and time to the second, without fraction or zone.
  EXPECT_EQ(timefmt::local_iso_now().size(), 19u);
}

TEST(Text, OutsideTextReachesATerminalWithItsControlsWrittenOut) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Rechnung März.pdf", "Rechnung März.pdf"},
      {"a\x1b]0;übernommen\x07z", "a\\x1B]0;übernommen\\x07z"},
      {"\x1b[2J\x1b[H", "\\x1B[2J\\x1B[H"},
      {"Zeile\r\nzwei\tdrei\x7f", "Zeile\\x0D\\x0Azwei\\x09drei\\x7F"},
      {"C1 \xc2\x9b" "31m", "C1 \\u009B31m"},
      {std::string("nul\0da", 6), "nul\\x00da"},
  };
  for (const auto& c : cases) EXPECT_EQ(kx::text::for_terminal(c.in), c.out) << c.out;
}
