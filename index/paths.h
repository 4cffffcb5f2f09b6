#pragma once
// Path forms of indexed files. Paths are stored absolute in the letter case found on
// disk. Their comparison key follows the platform: on Windows case-insensitive with
// backslashes, on Linux the exact normalised path (two files that differ only in
// letter case are two files there).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Why a path out of the index may not be handed to a PDF viewer, Explorer or the
// preview, as a German message; nothing when it may. It may when it ends in ".pdf",
// lies below one of `roots` (not asked when `roots` is empty and `any_root` is set) and
// is an existing regular file. The first two are decided before the file system is
// touched, so a path onto a foreign server is never even looked at.
std::optional<std::string> open_refusal(const std::string& path, const std::vector<std::string>& roots,
                                        bool any_root = false);

}  // namespace kx::index
