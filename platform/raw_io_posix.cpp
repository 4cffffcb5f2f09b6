/*
 * Moves bytes over a POSIX descriptor: a write loops until nothing is left, a read returns after
 * the first delivery.
 */
#ifndef _WIN32
#include "platform/raw_io.h"

#include <unistd.h>

#include <cerrno>

namespace kx::platform {

bool write_all(std::intptr_t handle, const char* data, size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(static_cast<int>(handle), data, size);
    if (n < 0 && errno == EINTR) continue;
    // Zero for a non-empty write counts as an error, as retrying it could loop forever.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

size_t read_some(std::intptr_t handle, char* data, size_t size) noexcept {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle), data, size);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
}

}  // namespace kx::platform
#endif
