#ifdef _WIN32
#include "platform/append_file.h"
#include "platform/raw_io.h"

#include <windows.h>

#include <system_error>

#include "platform/process.h"
#include "platform/u8path.h"

namespace kx::platform {

namespace {
HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

AppendFile::AppendFile(const std::filesystem::path& file) {
  // Append access alone makes every write go to the current end of the file, so the
  // records of several processes never overwrite each other; the sharing lets other
  // processes log, read and rotate the file meanwhile.
  HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    throw std::system_error(os_error(static_cast<int>(GetLastError())), u8text(file));
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

bool AppendFile::write(std::string_view data) noexcept {
  return is_open() && write_all(handle_, data.data(), data.size());
}

void AppendFile::close() noexcept {
  if (is_open()) CloseHandle(as_handle(handle_));
  handle_ = kClosed;
}

}  // namespace kx::platform
#endif
