#pragma once
// Who may read a file: its rights in a text form that the team index keeps once per
// distinct set, and the answer to "may the user of this process read such a file",
// which every desktop works out for itself.
#include <filesystem>
#include <string>
#include <unordered_map>

namespace kx::platform {

// Reads the rights of files during one run. Windows: "sd:" and the hex digits of the
// file's self-relative security descriptor (owner, group and DACL), as the file server
// keeps it. Elsewhere: "posix:" and owner, group and mode of every folder from the top
// down and of the file, "uid:gid:mode" each, parted by '/': a file in a folder the user
// may not enter is as closed to them as a file they may not read.
class AccessReader {
 public:
  // Throws std::system_error when the rights cannot be read.
  std::string descriptor(const std::filesystem::path& file);

 private:
  // The folders' part of the text, per folder; kept for one run, in which the walk asks
  // for the files of one folder after each other.
  std::unordered_map<std::string, std::string> folders_;
};

// Whether the user this process runs as may read a file with rights `descriptor`. A
// form this system does not know, or one that cannot be read, counts as closed.
bool may_read(const std::string& descriptor);

}  // namespace kx::platform
