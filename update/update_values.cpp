// Version, address and digest rules of the updater; free of other libraries so the
// Windows build of the platform layer tests them too.
#include "update/update_values.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace kx::update {

std::array<long long, 4> _version_tuple(const std::string& text) {
  std::string t = text;
  size_t b = t.find_first_not_of(" \t\r\n");
  size_t e = t.find_last_not_of(" \t\r\n");
  t = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
  size_t v = 0;
  while (v < t.size() && (t[v] == 'v' || t[v] == 'V')) ++v;
  t = t.substr(v);
  std::array<long long, 4> out{0, 0, 0, 0};
  size_t piece = 0, start = 0;
  // Reads up to four pieces and leaves missing ones at 0: "v2.11" gives {2, 11, 0, 0}. After the
  // last piece dot equals t.size(), so start lands one past it and the loop ends.
  while (piece < 4 && start <= t.size()) {
    size_t dot = t.find('.', start);
    if (dot == std::string::npos) dot = t.size();
    std::string digits;
    // Characters other than digits are skipped, so "11b" counts as 11 and a piece without digits
    // as 0.
    for (size_t i = start; i < dot; ++i)
      if (std::isdigit(static_cast<unsigned char>(t[i]))) digits += t[i];
    // Very long digit runs are clamped rather than overflowing.
    out[piece] = digits.empty() ? 0 : (digits.size() > 17 ? 99999999999999999LL : std::stoll(digits));
    ++piece;
    start = dot + 1;
  }
  return out;
}

std::string _safe_update_url(const std::string& file_name, const std::string& base_url) {
  std::string last = file_name;
  size_t cut = last.find_last_of("/\\");
  if (cut != std::string::npos) last = last.substr(cut + 1);
  if (last.size() >= 2 && last[1] == ':') last = last.substr(2);  // a drive
  // Whatever the cuts above removed makes last differ from file_name, so a folder or drive prefix
  // is refused, not dropped: "a/b.exe" leaves "b.exe" and throws.
  if (last.empty() || last != file_name || last == "." || last == "..") throw std::runtime_error(kBadFileName);
  std::string encoded;
  // Works byte by byte: a blank becomes %20, and ä in UTF-8 becomes %C3%A4.
  for (unsigned char c : last) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') encoded += static_cast<char>(c);
    else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
  }
  std::string base = base_url;
  // Query and fragment go first, since a slash inside them would mislead rfind:
  // "/update/list?x=a/b" leaves "/update/".
  size_t q = base.find_first_of("?#");
  if (q != std::string::npos) base.resize(q);
  base = base.substr(0, base.rfind('/') + 1);
  return base + encoded;
}

std::string _normalize_sha256(const std::string& value) {
  std::string t;
  for (char c : value) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t b = t.find_first_not_of(" \t\r\n\f\v");
  t = b == std::string::npos ? std::string() : t.substr(b);
  // The text is already in lower case, so "SHA256:" matches too. Blanks between the digits are
  // dropped by the loop below.
  if (t.rfind("sha256:", 0) == 0) t = t.substr(t.find(':') + 1);
  std::string out;
  for (char c : t)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  // No digest is not an error here: download_update compares only when this result is not empty.
  if (out.empty()) return out;
  if (out.size() != 64 || out.find_first_not_of("0123456789abcdef") != std::string::npos)
    throw std::runtime_error(kBadDigest);
  return out;
}

std::string with_cache_bust(const std::string& url) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // An address that already has a query is extended with "&", as a second "?" would not start a
  // new parameter.
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "_=" + std::to_string(secs.count());
}

std::vector<std::string> update_headers(const std::string& user_agent) {
  return {"User-Agent: " + user_agent, "Accept: application/json, application/octet-stream",
          "Cache-Control: no-cache, no-store, max-age=0", "Pragma: no-cache"};
}

}  // namespace kx::update
