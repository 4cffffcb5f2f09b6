/*
 * Reads small records and removes one only while its name still leads to the file that was read.
 * Busy never arises here: opening succeeds, finds nothing or throws.
 */
#ifndef _WIN32
#include "platform/shared_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/raw_io.h"
#include "platform/u8path.h"

namespace kx::platform {

namespace {

// In bytes; checked after each chunk, so the text can pass it by up to 4096.
constexpr size_t kMaxRecord = 1 << 20;

// Takes the code by value, so errno is fixed before u8text can change it.
std::system_error error_for(int code, const std::filesystem::path& file) {
  return std::system_error(code, std::generic_category(), u8text(file));
}

// Opens and reads the file; `fd` stays open for the caller (-1 when Missing).
SharedRead open_and_read(const std::filesystem::path& file, int& fd) {
  SharedRead r;
  fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return r;
    throw error_for(errno, file);
  }
  char buf[4096];
  for (;;) {
    const size_t n = read_some(fd, buf, sizeof buf);
    if (n == 0) break;
    r.text.append(buf, n);
    if (r.text.size() > kMaxRecord) break;  // no record is this large; the caller finds it unreadable
  }
  r.state = SharedState::Ok;
  return r;
}

}  // namespace

SharedRead read_shared(const std::filesystem::path& file) {
  int fd = -1;
  SharedRead r = open_and_read(file, fd);
  if (fd >= 0) ::close(fd);
  return r;
}

SharedRemoval remove_shared_if(const std::filesystem::path& file,
                               const std::function<bool(const std::string& text)>& remove_it) {
  SharedRemoval out;
  int fd = -1;
  out.read = open_and_read(file, fd);
  // Missing: there is no content to judge, so remove_it is not called.
  if (fd < 0) return out;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  if (!remove_it(out.read.text)) return out;
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0) throw error_for(errno, file);
  if (::stat(file.c_str(), &named) != 0) {
    if (errno == ENOENT) return out;  // someone else removed it
    throw error_for(errno, file);
  }
  // Device and inode together identify a file. The open fd keeps the old inode from being given to
  // a new file, so equal numbers mean the same file.
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return out;  // replaced meanwhile
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT) return out;
    throw error_for(errno, file);
  }
  out.removed = true;
  return out;
}

bool removal_is_exact() { return false; }

}  // namespace kx::platform
#endif
