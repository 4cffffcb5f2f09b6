#ifdef _WIN32
#include "platform/shared_file.h"

#include <windows.h>

#include <system_error>

#include "platform/process.h"
#include "platform/u8path.h"

namespace kx::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr size_t kMaxRecord = 1 << 20;

// The extended disposition (Windows 10 1607 on); the headers show it only to builds that
// target that version, and older systems simply refuse it.
struct DispositionEx {
  DWORD flags;
};
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// Opens and reads the file; `handle` stays open for the caller when the state is Ok.
SharedRead open_and_read(const std::filesystem::path& file, DWORD access, Handle& handle, DWORD* open_error = nullptr) {
  SharedRead r;
  handle.h = CreateFileW(file.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle.h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (open_error) *open_error = err;
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return r;
    // A name whose file has been removed while others still hold it answers "access
    // denied" until they let go; an opener that does not share delete, "sharing
    // violation". Both pass within moments.
    if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION || err == ERROR_DELETE_PENDING) {
      r.state = SharedState::Busy;
      return r;
    }
    throw std::system_error(os_error(static_cast<int>(err)), u8text(file));
  }
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(handle.h, buf, sizeof buf, &n, nullptr))
      throw std::system_error(os_error(static_cast<int>(GetLastError())), u8text(file));
    if (n == 0) break;
    r.text.append(buf, n);
    if (r.text.size() > kMaxRecord) break;
  }
  r.state = SharedState::Ok;
  return r;
}

}  // namespace

SharedRead read_shared(const std::filesystem::path& file) {
  Handle h;
  return open_and_read(file, GENERIC_READ, h);
}

SharedRemoval remove_shared_if(const std::filesystem::path& file,
                               const std::function<bool(const std::string& text)>& remove_it) {
  SharedRemoval out;
  Handle h;
  DWORD open_error = 0;
  out.read = open_and_read(file, GENERIC_READ | DELETE, h, &open_error);
  bool may_delete = true;
  if (out.read.state == SharedState::Busy && open_error == ERROR_ACCESS_DENIED) {
    // Also "access denied" where this account may read the file but not remove it (one
    // written by the service under its own account): it is read and judged all the same.
    Handle reader;
    const SharedRead plain = open_and_read(file, GENERIC_READ, reader);
    if (plain.state == SharedState::Ok) {
      out.read = plain;
      may_delete = false;
    }
  }
  if (out.read.state != SharedState::Ok || !remove_it(out.read.text) || !may_delete) return out;
  // The name goes at once where the file system allows it (NTFS on current Windows);
  // otherwise it goes when the last opener closes, and reads as Busy until then.
  DispositionEx now{kDispositionDelete | kDispositionPosixSemantics};
  if (!SetFileInformationByHandle(h.h, kDispositionInfoEx, &now, sizeof now)) {
    FILE_DISPOSITION_INFO later{TRUE};
    if (!SetFileInformationByHandle(h.h, FileDispositionInfo, &later, sizeof later))
      throw std::system_error(os_error(static_cast<int>(GetLastError())), u8text(file));
  }
  out.removed = true;
  return out;
}

bool removal_is_exact() { return true; }

}  // namespace kx::platform
#endif
