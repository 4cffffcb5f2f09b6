#pragma once
// What the indexing run asks the file system about a file.
#include <cstdint>
#include <filesystem>
#include <string>

namespace kx::index {

struct FileStatus {
  int64_t size_bytes;
  int64_t modified_ns;
};

// Size and modification time (nanoseconds since 1970); throws std::system_error when the
// file cannot be looked at, and for a folder.
FileStatus read_status(const std::filesystem::path& p);

// False only when the file is certainly gone: an error other than "not there" (a share
// that stutters) counts as still there.
bool still_exists(const std::string& path);

}  // namespace kx::index
