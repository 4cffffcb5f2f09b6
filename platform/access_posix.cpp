/*
 * Turns POSIX ownership and mode bits into text and later judges that text for the current user
 * without touching the file again. Building recurses up the parents to the root and caches each
 * folder's chain, so a sibling costs one more stat. Judging walks the same chain from the top and
 * stops at the first entry that refuses. The path must be absolute, since a relative one ends at
 * an empty folder whose stat throws.
 */
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include "platform/access.h"

namespace kx::platform {

namespace {

std::string triple(const struct stat& st) {
  // The mode is written in decimal, so 0644 becomes 420; number() reads it back in base 10.
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + ":" +
         std::to_string(st.st_mode & 07777);
}

struct stat stat_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "Zugriffsrechte von " + p.string());
  return st;
}

bool number(std::string_view s, unsigned long& out, int base = 10) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

std::string AccessReader::descriptor(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path();
  auto it = folders_.find(folder.native());
  if (it == folders_.end()) {
    // The chain of a folder is that of its parent and its own.
    std::string chain;
    if (folder.has_relative_path()) {
      chain = descriptor(folder);
      chain.erase(0, 6);  // "posix:"
    } else {
      chain = triple(stat_of(folder));
    }
    // The recursion may have added entries to this map, so the iterator is taken afresh from
    // emplace.
    it = folders_.emplace(folder.native(), std::move(chain)).first;
  }
  return "posix:" + it->second + "/" + triple(stat_of(file));
}

bool may_read(const std::string& descriptor) {
  constexpr std::string_view kHead = "posix:";
  if (descriptor.compare(0, kHead.size(), kHead) != 0) return false;
  const uid_t uid = ::geteuid();
  if (uid == 0) return true;
  std::vector<gid_t> groups(static_cast<size_t>(std::max(0, ::getgroups(0, nullptr))));
  const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<size_t>(std::max(0, n)));
  // The effective group need not be in the list getgroups returns.
  groups.push_back(::getegid());
  auto in_group = [&](unsigned long g) {
    for (gid_t own : groups)
      if (own == g) return true;
    return false;
  };
  std::string_view rest(descriptor);
  rest.remove_prefix(kHead.size());
  bool any = false;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    const bool last = slash == std::string_view::npos;
    const size_t c1 = part.find(':'), c2 = part.rfind(':');
    unsigned long owner = 0, group = 0, mode = 0;
    // Extra colons fail too: in "1:2:3:4" the middle piece "2:3" is not a whole number.
    if (c1 == std::string_view::npos || c1 == c2 || !number(part.substr(0, c1), owner) ||
        !number(part.substr(c1 + 1, c2 - c1 - 1), group) || !number(part.substr(c2 + 1), mode))
      return false;
    // Folders must be entered (x), the file itself read (r); the class that applies is
    // the first of owner, group, others that names the user, as the kernel decides.
    const unsigned long need = last ? 4 : 1;
    // The classes are not added up: an owner facing 0077 gets 0 and is refused, though others
    // could read.
    unsigned long bits = mode & 7;
    if (owner == uid) bits = (mode >> 6) & 7;
    else if (in_group(group)) bits = (mode >> 3) & 7;
    if ((bits & need) != need) return false;
    any = true;
  }
  // A bare "posix:" has no entries and counts as closed.
  return any;
}

}  // namespace kx::platform
#endif
