#include "index/paths.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <vector>

#include "util/text.h"

namespace kx::index {

std::string absolute_normalized(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  std::string s = abs.lexically_normal().string();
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

std::string path_key(const fs::path& p) {
  if constexpr (kWindowsPaths) return unicode_lower(absolute_normalized(p));
  return absolute_normalized(p);
}

std::string windows_normpath(std::string_view path) {
  std::string s(path);
  for (char& c : s)
    if (c == '/') c = '\\';
  std::string prefix;
  size_t pos = 0;
  if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
    // UNC: \\server\share is the prefix.
    size_t server_end = s.find('\\', 2);
    if (server_end == std::string::npos) return s;
    size_t share_end = s.find('\\', server_end + 1);
    if (share_end == std::string::npos) share_end = s.size();
    prefix = s.substr(0, share_end);
    pos = share_end;
  } else if (s.size() >= 2 && s[1] == ':') {
    prefix = s.substr(0, 2);
    pos = 2;
  }
  bool rooted = pos < s.size() && s[pos] == '\\';
  std::vector<std::string> parts;
  size_t i = pos;
  while (i <= s.size()) {
    size_t j = s.find('\\', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = prefix;
  if (rooted) out += '\\';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '\\';
    out += parts[k];
  }
  if (out.empty()) return std::string(1, '.');
  return out;
}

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
  return unicode_lower(windows_normpath(p));
}

std::string root_prefix(const fs::path& root) {
  std::string r = absolute_normalized(root);
  if (r.empty() || (r.back() != '/' && r.back() != '\\')) r.push_back(kSeparator);
  return r;
}

bool has_root_prefix(std::string_view stored_path, std::string_view prefix) {
  if (stored_path.size() < prefix.size()) return false;
  if constexpr (kWindowsPaths)
    return text::ascii_lower(stored_path.substr(0, prefix.size())) == text::ascii_lower(prefix);
  return stored_path.substr(0, prefix.size()) == prefix;
}

}  // namespace kx::index
