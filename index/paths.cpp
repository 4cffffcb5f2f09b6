#include "index/paths.h"
#include "platform/u8path.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <vector>


namespace kx::index {

std::string absolute_normalized(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  std::string s = platform::u8text(abs.lexically_normal());
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) {
    if (kWindowsPaths && s.size() == 3 && s[1] == ':') break;
    s.pop_back();
  }
  return s;
}

static std::string unicode_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string key_of_normalized(const std::string& normalized) {
  if constexpr (kWindowsPaths) return unicode_lower(normalized);
  return normalized;
}

std::string path_key(const fs::path& p) { return key_of_normalized(absolute_normalized(p)); }

std::string windows_path_key(std::string_view path, std::string_view cwd) {
  std::string p(path);
  for (char& c : p)
    if (c == '/') c = '\\';
  bool absolute = (p.size() >= 3 && p[1] == ':' && p[2] == '\\') || (p.size() >= 2 && p[0] == '\\' && p[1] == '\\');
  if (!absolute) {
    std::string base(cwd);
    if (p.size() >= 1 && p[0] == '\\' && base.size() >= 2 && base[1] == ':') {
      p = base.substr(0, 2) + p;  // rooted on the current drive
    } else {
      p = base + "\\" + p;
    }
  }
  return unicode_lower(winpath::windows_normpath(p));
}

std::string root_prefix(const fs::path& root) {
  std::string r = absolute_normalized(root);
  if (r.empty() || (r.back() != '/' && r.back() != '\\')) r.push_back(kSeparator);
  return r;
}


std::string root_upper_bound(const std::string& prefix) {
  // The prefix ends in its separator, so the text with that byte counted up is the bound.
  std::string upper = prefix;
  upper.back() = static_cast<char>(upper.back() + 1);
  return upper;
}

}  // namespace kx::index
