/*
 * Creates a folder that has its access list from the start, and copies a file while the source is
 * held open against writers. The copy reads a chunk, shows it to the callback, then writes it, so
 * callback and target get the same bytes. Failures are thrown with the system's text for the error
 * code.
 */
#ifdef _WIN32
#include "platform/staging.h"

#include <windows.h>
#include <sddl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/security.h"
#include "platform/service_manager.h"
#include "platform/u8path.h"
#include "platform/win_text.h"

namespace kx::platform {

namespace fs = std::filesystem;

namespace {

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

void make_private_folder(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) throw std::runtime_error("Ordner kann nicht geleert werden: " + u8text(dir) + " (" + ec.message() + ")");
  fs::create_directories(dir.parent_path(), ec);
  // Protected ("P"): nothing is inherited from the folder above, whoever may write there.
  // The service's account is named too, so that its next update can empty what an
  // administrator's update left here, and the other way round.
  const std::string service = service_sid(kServiceName);
  // Each entry allows (A) full access (FA) and passes on to files and folders made inside (OICI);
  // SY is the system, BA the administrators.
  std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + wide(service) + L")";
  // Run by the service itself the list has three entries, run by another account four; the same
  // account is not named twice.
  if (const std::string own = own_account_sid(); own != service)
    sddl += L"(A;OICI;FA;;;" + wide(own) + L")";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sa.lpSecurityDescriptor,
                                                            nullptr))
    throw std::runtime_error("Rechte für " + u8text(dir) + " nicht darstellbar: " + system_error_text(GetLastError()));
  // The list applies from the moment the folder exists, so there is no gap in which inherited
  // rights would hold. The call fails when the name is already taken.
  const BOOL made = CreateDirectoryW(dir.c_str(), &sa);
  // Read before LocalFree, which may replace the last error.
  const DWORD err = GetLastError();
  LocalFree(sa.lpSecurityDescriptor);
  if (!made)
    throw std::runtime_error("Ordner kann nicht angelegt werden: " + u8text(dir) + " (" + system_error_text(err) + ")");
}

std::uint64_t copy_from_locked(const fs::path& from, const fs::path& to,
                               const std::function<void(const char*, std::size_t)>& each) {
  Handle in, out;
  // The error code comes in as a value because closing and removing may replace the last error.
  // Resetting out.h keeps the destructor from closing the handle a second time.
  auto fail = [&](const std::string& what, DWORD err) {
    if (out.h != INVALID_HANDLE_VALUE) CloseHandle(out.h);  // an open file cannot be removed
    out.h = INVALID_HANDLE_VALUE;
    std::error_code ec;
    fs::remove(to, ec);
    throw std::runtime_error(what + " (" + system_error_text(err) + ")");
  };
  // Shared for reading only: while it is open nobody can write, rename or delete the file.
  in.h = CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in.h == INVALID_HANDLE_VALUE)
    throw std::runtime_error("Datei nicht lesbar oder von einem anderen Programm geöffnet: " + u8text(from) + " (" +
                             system_error_text(GetLastError()) + ")");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(in.h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    throw std::runtime_error("Keine gewöhnliche Datei: " + u8text(from));
  uint64_t total = 0;
  // Share mode 0 keeps others from opening the target while it is being written; an existing file
  // is emptied.
  out.h = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out.h == INVALID_HANDLE_VALUE) fail("Datei kann nicht angelegt werden: " + u8text(to), GetLastError());
  std::vector<char> buf(1 << 20);
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(in.h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr))
      fail("Lesefehler in " + u8text(from), GetLastError());
    if (n == 0) break;
    each(buf.data(), n);
    DWORD written = 0;
    if (!WriteFile(out.h, buf.data(), n, &written, nullptr) || written != n)
      fail("Schreibfehler in " + u8text(to), GetLastError());
    total += n;
  }
  // Comes after the last write, which would move the time again; the nulls leave creation and
  // access time alone.
  SetFileTime(out.h, nullptr, nullptr, &info.ftLastWriteTime);
  if (!FlushFileBuffers(out.h)) fail("Schreibfehler in " + u8text(to), GetLastError());
  return total;
}

}  // namespace kx::platform
#endif
