/*
 * Turns what the platform reports about a path into two integers or an exception, while the
 * existence check weighs errors instead of throwing them.
 */
#include "index/file_status.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cerrno>
#include <chrono>
#include <system_error>

#include "platform/u8path.h"

namespace kx::index {

namespace fs = std::filesystem;

FileStatus read_status(const fs::path& p) {
#ifdef _WIN32
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec) throw std::system_error(ec, platform::u8text(p));
  auto t = fs::last_write_time(p, ec);
  if (ec) throw std::system_error(ec, platform::u8text(p));
  // GCC 12 has no clock_cast; the file clock converts itself.
  auto sys = std::chrono::file_clock::to_sys(t);
  return {static_cast<int64_t>(size),
          std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count()};
#else
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), platform::u8text(p));
  // stat succeeds on a folder too, so it has to be refused separately.
  if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), platform::u8text(p));
  // Widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005.
  return {static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + static_cast<int64_t>(st.st_mtim.tv_nsec)};
#endif
}

bool still_exists(const std::string& path) {
  std::error_code ec;
  bool exists = fs::exists(platform::u8path(path), ec);
  // Access denied leaves exists false but ec set, so the answer is true; a dangling symbolic link
  // is followed and counts as gone.
  return exists || (ec && ec != std::errc::no_such_file_or_directory);
}

}  // namespace kx::index
