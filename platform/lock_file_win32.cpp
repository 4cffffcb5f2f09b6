#ifdef _WIN32
#include "platform/lock_file.h"

#include <windows.h>
#include <sddl.h>

#include <system_error>

#include "platform/process.h"
#include "platform/security.h"
#include "platform/u8path.h"
#include "platform/win_text.h"

namespace kx::platform {

namespace {
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

LockFile::LockFile(const std::filesystem::path& file, bool create_new) {
  // A new file is this account's alone (protected: nothing inherited from a temporary
  // folder that others may write to), so nobody else can hold its bytes.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (create_new) {
    const std::wstring sddl = L"D:P(A;;FA;;;" + wide(own_account_sid()) + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sa.lpSecurityDescriptor,
                                                              nullptr))
      throw std::system_error(os_error(static_cast<int>(GetLastError())), u8text(file));
  }
  // Shared for deleting: the run removes the file while its helpers may still hold it.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, create_new ? &sa : nullptr,
                         create_new ? CREATE_NEW : OPEN_EXISTING, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  const DWORD err = GetLastError();
  if (sa.lpSecurityDescriptor) LocalFree(sa.lpSecurityDescriptor);
  if (h == INVALID_HANDLE_VALUE) throw std::system_error(os_error(static_cast<int>(err)), u8text(file));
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
