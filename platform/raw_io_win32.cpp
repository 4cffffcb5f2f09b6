#ifdef _WIN32
#include "platform/raw_io.h"

#include <windows.h>

namespace kx::platform {

namespace {
// One call moves at most this much; larger amounts go in several.
constexpr size_t kChunk = 1 << 20;
}  // namespace

bool write_all(std::intptr_t handle, const char* data, size_t size) noexcept {
  while (size > 0) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(size < kChunk ? size : kChunk);
    if (!WriteFile(reinterpret_cast<HANDLE>(handle), data, chunk, &written, nullptr) || written == 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

size_t read_some(std::intptr_t handle, char* data, size_t size) noexcept {
  DWORD got = 0;
  const auto chunk = static_cast<DWORD>(size < kChunk ? size : kChunk);
  // A pipe whose writer has gone reports a broken pipe: the end.
  if (!ReadFile(reinterpret_cast<HANDLE>(handle), data, chunk, &got, nullptr)) return 0;
  return got;
}

}  // namespace kx::platform
#endif
