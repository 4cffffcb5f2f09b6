// Windows path text rules, free of other libraries so that the Windows build of the
// platform layer and its tests can use them too.
#include "util/winpath.h"

#include <vector>

namespace kx::winpath {

// Works on the text alone, without asking the file system. "C:/a/./b/../c" splits into prefix "C:"
// and the parts a, b, c; ".." takes b away again, giving "C:\a\c".
std::string windows_normpath(std::string_view path) {
  std::string s(path);
  for (char& c : s)
    if (c == '/') c = '\\';
  std::string prefix;
  size_t pos = 0;
  if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
    // UNC: \\server\share is the prefix.
    size_t server_end = s.find('\\', 2);
    // A server without a share has no complete prefix, so it returns with only its slashes turned.
    if (server_end == std::string::npos) return s;
    size_t share_end = s.find('\\', server_end + 1);
    if (share_end == std::string::npos) share_end = s.size();
    prefix = s.substr(0, share_end);
    pos = share_end;
  } else if (s.size() >= 2 && s[1] == ':') {
    prefix = s.substr(0, 2);
    pos = 2;
  }
  // Keeps "C:\a" apart from "C:a", which is relative to the drive's current directory.
  bool rooted = pos < s.size() && s[pos] == '\\';
  std::vector<std::string> parts;
  size_t i = pos;
  while (i <= s.size()) {
    size_t j = s.find('\\', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // At a root, ".." has nowhere to go and is dropped: "C:\..\a" gives "C:\a". In a relative
      // path it is kept, so "..\..\a" stays as it is.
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
  // "a\.." cancels out completely and means the current directory.
  if (out.empty()) return std::string(1, '.');
  return out;
}

std::vector<std::string> unc_parts(std::string_view normalised) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : normalised) {
    if (c == '\\') {
      if (!cur.empty()) parts.push_back(cur), cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

bool starts_unc(std::string_view s) { return s.size() >= 2 && s[0] == '\\' && s[1] == '\\'; }

// "//srv/data/x" gives "\\srv\data"; "\\srv" alone has one part and gives nothing.
std::optional<std::string> unc_share_root_of(std::string_view path) {
  std::string n = windows_normpath(path);
  if (!starts_unc(n)) return std::nullopt;
  auto parts = unc_parts(n);
  if (parts.size() < 2) return std::nullopt;
  return "\\\\" + parts[0] + "\\" + parts[1];
}

}  // namespace kx::winpath
