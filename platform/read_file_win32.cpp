/*
 * Reads a file at given offsets through one Win32 handle, which the constructor opens and the
 * destructor closes. Each read carries its own offset, so none relies on where an earlier one
 * stopped.
 */
#ifdef _WIN32
#include "platform/read_file.h"

#include <windows.h>

#include <algorithm>
#include <system_error>

#include "platform/process.h"
#include "platform/u8path.h"

namespace kx::platform {

namespace {
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& file) {
  // Shared for deleting too: indexing a file must not keep its owner from moving it.
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    throw std::system_error(os_error(static_cast<int>(GetLastError())), u8text(file));
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

ReadOnlyFile::~ReadOnlyFile() { CloseHandle(as_handle(handle_)); }

std::int64_t ReadOnlyFile::read_at(std::int64_t offset, char* data, size_t size) noexcept {
  if (offset < 0) return -1;
  OVERLAPPED at{};
  // The offset is split into 32-bit halves: 5 GiB, 5368709120, becomes Offset 1073741824 and
  // OffsetHigh 1.
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, size_t{1} << 30));
  // With an explicit offset, a read starting at or past the end fails with ERROR_HANDLE_EOF
  // instead of succeeding with no bytes, so it is turned back into 0.
  if (!ReadFile(as_handle(handle_), data, want, &got, &at)) return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return static_cast<std::int64_t>(got);
}

std::int64_t ReadOnlyFile::size() const noexcept {
  LARGE_INTEGER n{};
  if (!GetFileSizeEx(as_handle(handle_), &n)) return -1;
  return static_cast<std::int64_t>(n.QuadPart);
}

}  // namespace kx::platform
#endif
