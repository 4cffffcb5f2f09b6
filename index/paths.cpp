/*
 * Turns file paths into the text forms the index stores and compares, and decides from them
 * whether a path found in the index may be opened. absolute_normalized yields the stored form,
 * key_of_normalized folds that for comparison, and root_prefix adds the closing separator that
 * makes a plain text prefix mean "below this folder". open_refusal puts all three together. No
 * state is kept between calls.
 */
#include "index/paths.h"
#include "platform/u8path.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <system_error>
#include <vector>


namespace kx::index {

std::string absolute_normalized(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  // When the path cannot be made absolute it is used as given, so the result may still be
  // relative.
  if (ec) abs = p;
  std::string s = platform::u8text(abs.lexically_normal());
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) {
    // "C:\" keeps its separator: a bare "C:" means the current folder of that drive.
    if (kWindowsPaths && s.size() == 3 && s[1] == ':') break;
    s.pop_back();
  }
  return s;
}

static std::string unicode_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps keys independent of the user's language; Turkish rules would turn "I"
  // into a dotless "ı".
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

namespace {

// A drive with its separator, or a server path, by the letter: the C++ library of some
// Windows compilers calls a server path ("\\server\share\…") relative.
bool windows_absolute(std::string_view p) {
  const auto separator = [&](size_t i) { return i < p.size() && (p[i] == '/' || p[i] == '\\'); };
  return (p.size() >= 3 && p[1] == ':' && separator(2)) || (separator(0) && separator(1));
}

}  // namespace

std::string windows_path_key(std::string_view path, std::string_view cwd) {
  std::string p(path);
  for (char& c : p)
    if (c == '/') c = '\\';
  if (!windows_absolute(p)) {
    std::string base(cwd);
    // With cwd "C:\work", "\docs\a.pdf" becomes "C:\docs\a.pdf"; without a drive letter in cwd the
    // two are simply joined.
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
  // A root like "/" already ends in its separator; a doubled one would match no stored path.
  if (r.empty() || (r.back() != '/' && r.back() != '\\')) r.push_back(kSeparator);
  return r;
}


std::string root_upper_bound(const std::string& prefix) {
  // The prefix ends in its separator, so the text with that byte counted up is the bound.
  std::string upper = prefix;
  // "/data/" becomes "/data0", since '0' follows '/'. An empty prefix is not allowed here, as
  // back() needs a character.
  upper.back() = static_cast<char>(upper.back() + 1);
  return upper;
}

std::optional<std::string> open_refusal(const std::string& path, const std::vector<std::string>& roots,
                                        bool any_root) {
  const fs::path file = platform::u8path(path);
  const bool absolute = kWindowsPaths ? windows_absolute(path) : path.starts_with('/');
  if (!absolute) return "Für diese Fundstelle ist kein gültiger Dateipfad gespeichert.";
  if (unicode_lower(platform::u8text(file.extension())) != ".pdf")
    return "Diese Fundstelle ist keine PDF-Datei und wird nicht geöffnet.";
  // Judged, looked at and handed on in one form: the normalised one.
  const std::string normalized = absolute_normalized(file);
  // Without any_root, an empty list of roots refuses every file.
  if (!(any_root && roots.empty())) {
    const std::string key = key_of_normalized(normalized);
    const bool below = std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
      return !root.empty() && key.starts_with(key_of_normalized(root_prefix(platform::u8path(root))));
    });
    if (!below) return "Diese Datei liegt außerhalb der indexierten Ordner und wird nicht geöffnet.";
  }
  std::error_code ec;
  const bool regular = fs::is_regular_file(platform::u8path(normalized), ec);
  // A missing file falls through to its own message below.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return "Die Datei konnte nicht geprüft werden: " + ec.message();
  if (!regular) return "Die gefundene Datei ist am gespeicherten Ort nicht mehr vorhanden.";
  return std::nullopt;
}

}  // namespace kx::index
