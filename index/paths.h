#pragma once
// Path forms of indexed files. Paths are stored absolute in the letter case found on
// disk. Their comparison key follows the platform: on Windows case-insensitive with
// backslashes, on Linux the exact normalised path (two files that differ only in
// letter case are two files there).
#include <filesystem>
#include <string>
#include <string_view>

#include "util/winpath.h"

namespace kx::index {

namespace fs = std::filesystem;

#ifdef _WIN32
inline constexpr bool kWindowsPaths = true;
inline constexpr char kSeparator = '\\';
#else
inline constexpr bool kWindowsPaths = false;
inline constexpr char kSeparator = '/';
#endif

// Absolute (relative to the current folder), "." and ".." and doubled separators removed,
// no trailing separator unless it is the file-system root.
std::string absolute_normalized(const fs::path& p);

// The comparison key of a path on this platform.
std::string path_key(const fs::path& p);
// The same for a path that absolute_normalized has already produced.
std::string key_of_normalized(const std::string& normalized);

// The lower-case comparison key by Windows rules, on every platform.
std::string windows_path_key(std::string_view path, std::string_view cwd);

// The prefix every stored path under `root` begins with: the normalised root and a separator.
std::string root_prefix(const fs::path& root);

// The smallest text above every path that begins with `prefix` (which ends in a
// separator), for a byte-range test of "lies under the root".
std::string root_upper_bound(const std::string& prefix);

}  // namespace kx::index
