#pragma once
// Unicode helpers. Text is UTF-8 everywhere; wherever a length or a position is
// shown to the user or cut for display, it counts code points, never bytes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::text {

// Full Unicode case folding (ß -> ss), as used for names and snippet matching.
std::string casefold(std::string_view s);

// Lower case of ASCII letters only; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// Decodes UTF-8 into code points; invalid bytes become U+FFFD so that
// file names that are not UTF-8 never break the caller.
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);

// Number of code points.
size_t length(std::string_view s);

bool is_space(char32_t c);

// Splits at runs of Unicode white space; empty pieces are dropped.
std::vector<std::string> split_ws(std::string_view s);

// White space removed at both ends (Unicode white space).
std::string strip(std::string_view s);

// Every run of white space becomes one blank; ends stripped.
std::string collapse_ws(std::string_view s);
// The same, decoded.
std::u32string collapse_ws_u32(std::string_view s);

// Whether `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view s);
// Replaces invalid UTF-8 sequences so the result is valid UTF-8.
std::string sanitize_utf8(std::string_view s);
// Outside text (file names, page text, reasons) as a terminal may show it: valid UTF-8,
// every control character (C0, DEL, C1; line breaks and tabs too) written as \x1B or
// \u009B, so that a page can neither move the cursor nor retitle or clear the terminal.
std::string for_terminal(std::string_view s);
// Leaves out invalid UTF-8 sequences, byte by byte.
std::string drop_invalid_utf8(std::string_view s);

// The items with `separator` between them.
std::string join(const std::vector<std::string>& items, std::string_view separator);

// A decimal number written with a point ("2.5", " +7.5 ", "1e3"), read the same way
// whatever the process locale says; none when the text is anything else. The GUI
// library adopts the user's locale at start, under which strtod would read "2.5" as 2.
std::optional<double> parse_decimal(std::string_view s);

// Comma as thousands separator, independent of the locale: 1234567 -> "1,234,567".
std::string group_thousands(long long n);

}  // namespace kx::text
