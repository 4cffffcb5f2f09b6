/*
 * Appends to a shared file through a POSIX descriptor kept in handle_; once that is closed,
 * write() returns false and close() does nothing.
 */
#ifndef _WIN32
#include "platform/append_file.h"
#include "platform/raw_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kx::platform {

AppendFile::AppendFile(const std::filesystem::path& file) {
  // O_APPEND makes the kernel move to the current end as part of each write call.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
  handle_ = fd;
}

bool AppendFile::write(std::string_view data) noexcept {
  return is_open() && write_all(handle_, data.data(), data.size());
}

void AppendFile::close() noexcept {
  if (is_open()) ::close(static_cast<int>(handle_));
  handle_ = kClosed;
}

}  // namespace kx::platform
#endif
