#pragma once
// A file read at any place in large pieces, for the PDF reader: the library's own file
// reading asked the system for a few kilobytes at a time and again after every jump,
// and a PDF is read by jumping from object to object.
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace kx::platform {

class ReadOnlyFile {
 public:
  // Opens the file for reading; others may write, rename and delete it meanwhile.
  // Throws std::system_error when it cannot be opened.
  explicit ReadOnlyFile(const std::filesystem::path& file);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Up to `size` bytes from `offset` (at most 1 GiB at once); 0 at the end, -1 on an error.
  std::int64_t read_at(std::int64_t offset, char* data, size_t size) noexcept;
  // The size of the file now, or -1.
  std::int64_t size() const noexcept;

 private:
  std::intptr_t handle_;
};

}  // namespace kx::platform
