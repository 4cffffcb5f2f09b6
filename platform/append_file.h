#pragma once
// A file that several processes append to at once, such as the shared log. Each write
// lands at the end of the file in one piece, whoever else writes meanwhile.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kx::platform {

class AppendFile {
 public:
  AppendFile() = default;
  // Opens or creates the file for appending; others may read, write and delete it
  // meanwhile. Throws std::system_error when it cannot be opened.
  explicit AppendFile(const std::filesystem::path& file);
  ~AppendFile() { close(); }
  AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }
  AppendFile& operator=(AppendFile&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      other.handle_ = kClosed;
    }
    return *this;
  }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  bool is_open() const { return handle_ != kClosed; }
  // False when the system refused (disk full, file gone); the caller goes on regardless.
  bool write(std::string_view data) noexcept;
  void close() noexcept;

 private:
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;
};

}  // namespace kx::platform
