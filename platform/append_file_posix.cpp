#ifndef _WIN32
#include "platform/append_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kx::platform {

AppendFile::AppendFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
  handle_ = fd;
}

bool AppendFile::write(std::string_view data) noexcept {
  if (!is_open()) return false;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(static_cast<int>(handle_), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void AppendFile::close() noexcept {
  if (is_open()) ::close(static_cast<int>(handle_));
  handle_ = kClosed;
}

}  // namespace kx::platform
#endif
