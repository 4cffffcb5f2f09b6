/*
 * Reduces differently written paths to one comparable form and derives server and share keys from
 * it. Mapped drives are resolved to UNC first, so a drive letter and its share yield the same key.
 */
#include "net/network_paths.h"


#include "base/log.h"
#include "index/paths.h"
#include "platform/network.h"
#include "util/text.h"

namespace kx::net {

using winpath::starts_unc;
using winpath::unc_parts;

bool is_network_path(const std::string& path) {
  // The text tests come first; the system is asked only when they fail.
  if ((!path.empty() && path[0] == '\\') || path.rfind("//", 0) == 0) return true;
  return platform::is_remote_drive(path);
}

std::string mapped_drive_to_unc(const std::string& path) {
  std::string norm = winpath::windows_normpath(path);
  // Only paths with a drive letter go to the look-up. If it has no answer or throws, the
  // normalised drive path is the result.
  if (starts_unc(norm) || norm.size() < 2 || norm[1] != ':') return norm;
  try {
    if (auto unc = platform::universal_name(norm); unc && !unc->empty()) return winpath::windows_normpath(*unc);
  } catch (const std::exception& e) {
    log::write_with_trace(log::Level::Debug, "Netzlaufwerk konnte nicht in UNC umgewandelt werden: " + norm, e);
  }
  return norm;
}

// If Z: is mapped to \\Srv\Docs, "Z:\A\" becomes "\\srv\docs\a". A path of separators alone ends
// up empty.
std::string canonical_network_path(const std::string& path) {
  if (path.empty()) return {};
  std::string s = winpath::windows_normpath(mapped_drive_to_unc(winpath::windows_normpath(path)));
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return text::casefold(s);
}

std::optional<std::string> network_server_key(const std::string& path) {
  std::string c = canonical_network_path(path);
  if (!starts_unc(c)) return std::nullopt;
  auto parts = unc_parts(c);
  if (parts.empty()) return std::nullopt;
  return "\\\\" + text::casefold(parts[0]);
}

std::optional<std::string> network_share_key(const std::string& path) {
  std::string c = canonical_network_path(path);
  if (!starts_unc(c)) return std::nullopt;
  auto parts = unc_parts(c);
  // A bare "\\srv" has a server key but no share key.
  if (parts.size() < 2) return std::nullopt;
  return "\\\\" + text::casefold(parts[0]) + "\\" + text::casefold(parts[1]);
}

std::optional<std::string> unc_share_root(const std::string& path) { return winpath::unc_share_root_of(path); }

}  // namespace kx::net
