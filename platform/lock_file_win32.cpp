#ifdef _WIN32
#include "platform/lock_file.h"

#include <windows.h>

#include <system_error>

#include "platform/process.h"
#include "platform/u8path.h"

namespace kx::platform {

namespace {
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

LockFile::LockFile(const std::filesystem::path& file, bool create_new) {
  // Shared for deleting: the run removes the file while its helpers may still hold it.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         create_new ? CREATE_NEW : OPEN_EXISTING, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::system_error(os_error(static_cast<int>(GetLastError())), u8text(file));
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

LockFile::~LockFile() { CloseHandle(as_handle(handle_)); }

bool LockFile::try_lock(unsigned at, bool alone) noexcept {
  OVERLAPPED where{};
  where.Offset = at;
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (alone ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  return LockFileEx(as_handle(handle_), flags, 0, 1, 0, &where) != 0;
}

void LockFile::unlock(unsigned at) noexcept {
  OVERLAPPED where{};
  where.Offset = at;
  UnlockFileEx(as_handle(handle_), 0, 1, 0, &where);
}

}  // namespace kx::platform
#endif
