/*
 * Sets up a folder that only its owner can enter, and copies a file in chunks that pass through a
 * callback before they are written. The bytes the callback sees are thus the bytes handed to the
 * target, whatever happens to the source meanwhile. Errors noticed here become exceptions with a
 * German text.
 */
#ifndef _WIN32
#include "platform/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/u8path.h"

namespace kx::platform {

namespace fs = std::filesystem;

void make_private_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) throw std::runtime_error("Ordner kann nicht geleert werden: " + u8text(dir) + " (" + ec.message() + ")");
  fs::create_directories(dir.parent_path(), ec);
  // Fails when the name exists already, unlike create_directories, so a folder someone puts there
  // after the removal is refused, not adopted.
  if (::mkdir(dir.c_str(), 0700) != 0)
    throw std::runtime_error("Ordner kann nicht angelegt werden: " + u8text(dir) + " (" + std::strerror(errno) + ")");
  // mkdir applies the umask; the mode must not depend on it.
  if (::chmod(dir.c_str(), 0700) != 0)
    throw std::runtime_error("Rechte des Ordners können nicht gesetzt werden: " + u8text(dir));
}

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::uint64_t copy_from_locked(const fs::path& from, const fs::path& to,
                               const std::function<void(const char*, std::size_t)>& each) {
  // For errors once the target may have been replaced. The message is put together before the
  // call, so the removal cannot disturb errno.
  auto fail = [&](const std::string& what) {
    std::error_code ec;
    fs::remove(to, ec);
    throw std::runtime_error(what);
  };
  Fd in;
  in.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) throw std::runtime_error("Datei nicht lesbar: " + u8text(from) + " (" + std::strerror(errno) + ")");
  struct stat st {};
  // Asks the open descriptor, not the path, so type, mode and times belong to the file being read.
  if (::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw std::runtime_error("Keine gewöhnliche Datei: " + u8text(from));
  uint64_t total = 0;
  {
    Fd out;
    out.fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777);
    if (out.fd < 0) fail("Datei kann nicht angelegt werden: " + u8text(to) + " (" + std::strerror(errno) + ")");
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(in.fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("Lesefehler in " + u8text(from) + " (" + std::strerror(errno) + ")");
      if (n == 0) break;
      each(buf.data(), static_cast<size_t>(n));
      // write may take less than it was given: after 4096 of 10000 bytes the next call starts at
      // offset 4096 with 5904 left.
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out.fd, buf.data() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) fail("Schreibfehler in " + u8text(to) + " (" + std::strerror(errno) + ")");
        done += w;
      }
      total += static_cast<uint64_t>(n);
    }
    ::fchmod(out.fd, st.st_mode & 0777);
    // Set after the last write, which would move the modification time again.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.fd, times);
    if (::fsync(out.fd) != 0) fail("Schreibfehler in " + u8text(to) + " (" + std::strerror(errno) + ")");
  }
  return total;
}

}  // namespace kx::platform
#endif
