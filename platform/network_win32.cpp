/*
 * Wraps the Windows calls for network drives, share logons and machine-bound encryption. Paths and
 * credentials are converted to wide text first, while encrypted data passes through as raw bytes.
 * The functions share no state; drive and share calls report failure through their return value,
 * the encryption pair throws.
 */
#ifdef _WIN32
#include <windows.h>
#include <winnetwk.h>
#include <wincrypt.h>

#include <stdexcept>
#include <vector>

#include "platform/network.h"
#include "platform/win_text.h"

namespace kx::platform {

bool is_windows() { return true; }

bool is_remote_drive(const std::string& path) {
  std::wstring w = wide(path);
  std::wstring root;
  if (w.size() >= 2 && w[1] == L':') root = w.substr(0, 2) + L"\\";
  else root = w.substr(0, 3);
  return GetDriveTypeW(root.c_str()) == DRIVE_REMOTE;
}

std::optional<std::string> universal_name(const std::string& path) {
  std::wstring w = wide(path);
  std::vector<wchar_t> buf(2048);
  DWORD size = 2048;
  DWORD rc = WNetGetUniversalNameW(w.c_str(), UNIVERSAL_NAME_INFO_LEVEL, buf.data(), &size);
  if (rc == ERROR_MORE_DATA) {
    // The size comes back in bytes but the buffer counts wide characters: 6000 bytes give 3001
    // elements, the extra one covering an odd size.
    buf.assign(std::max<size_t>(size / sizeof(wchar_t) + 1, 2048), L'\0');
    rc = WNetGetUniversalNameW(w.c_str(), UNIVERSAL_NAME_INFO_LEVEL, buf.data(), &size);
  }
  if (rc != NO_ERROR) return std::nullopt;
  auto* info = reinterpret_cast<UNIVERSAL_NAME_INFOW*>(buf.data());
  if (!info->lpUniversalName) return std::nullopt;
  // The name pointer leads into buf, so the text must be converted before buf goes.
  return narrow(info->lpUniversalName);
}

unsigned long add_share_connection(const std::string& share_root, const std::string& username,
                                   const std::string& password) {
  std::wstring remote = wide(share_root), user = wide(username), pass = wide(password);
  NETRESOURCEW res{};
  res.dwScope = 0;
  res.dwType = RESOURCETYPE_DISK;
  res.lpRemoteName = remote.data();
  // Null lets Windows use its default user or password; an empty password string would mean no
  // password.
  return WNetAddConnection2W(&res, password.empty() ? nullptr : pass.c_str(), username.empty() ? nullptr : user.c_str(),
                             CONNECT_TEMPORARY);
}

std::optional<std::string> protect_local_machine(const std::string& data) {
  DATA_BLOB in{static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(const_cast<char*>(data.data()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, L"Kestrelynx Pro", nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out))
    throw std::runtime_error("CryptProtectData fehlgeschlagen: " + system_error_text(GetLastError()));
  // The blob may hold zero bytes, so its length is passed; the copy must precede LocalFree, which
  // releases the system's buffer.
  std::string blob(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return blob;
}

std::optional<std::string> unprotect(const std::string& blob) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out))
    throw std::runtime_error("CryptUnprotectData fehlgeschlagen: " + system_error_text(GetLastError()));
  std::string data(reinterpret_cast<char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return data;
}

}  // namespace kx::platform
#endif
