/*
 * Reads a file at given offsets through one descriptor, which the constructor opens and the
 * destructor closes. pread takes the offset with each call and leaves the file position alone, so
 * no read depends on an earlier one.
 */
#ifndef _WIN32
#include "platform/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace kx::platform {

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
  handle_ = fd;
}

ReadOnlyFile::~ReadOnlyFile() { ::close(static_cast<int>(handle_)); }

std::int64_t ReadOnlyFile::read_at(std::int64_t offset, char* data, size_t size) noexcept {
  if (offset < 0) return -1;
  // The count returned may be smaller than asked, so callers go on from offset plus count.
  size = std::min<size_t>(size, size_t{1} << 30);
  for (;;) {
    const ssize_t n = ::pread(static_cast<int>(handle_), data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<std::int64_t>(n);
  }
}

std::int64_t ReadOnlyFile::size() const noexcept {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace kx::platform
#endif
