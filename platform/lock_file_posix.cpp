#ifndef _WIN32
#include "platform/lock_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kx::platform {

namespace {

bool set_lock(int fd, unsigned at, short type) noexcept {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(at);
  lock.l_len = 1;
#ifdef F_OFD_SETLK
  // Locks of the open file, not of the process: a helper's test twin in the same process
  // is kept out like another process, and closing some other descriptor of the file
  // drops nothing.
  const int command = F_OFD_SETLK;
#else
  const int command = F_SETLK;
#endif
  for (;;) {
    if (fcntl(fd, command, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

LockFile::LockFile(const std::filesystem::path& file, bool create_new) {
  const int flags = O_RDWR | O_CLOEXEC | (create_new ? O_CREAT | O_EXCL : 0);
  const int fd = ::open(file.c_str(), flags, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
  handle_ = fd;
}

LockFile::~LockFile() { ::close(static_cast<int>(handle_)); }

bool LockFile::try_lock(unsigned at, bool alone) noexcept {
  return set_lock(static_cast<int>(handle_), at, alone ? F_WRLCK : F_RDLCK);
}

void LockFile::unlock(unsigned at) noexcept { set_lock(static_cast<int>(handle_), at, F_UNLCK); }

}  // namespace kx::platform
#endif
