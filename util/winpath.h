#pragma once
// Windows path text rules as pure functions, the same on every platform.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx::winpath {

// Normalisation as Windows does it: "/" becomes "\", "." and ".." resolved, doubled
// separators removed, drive and UNC prefixes kept, the root separator kept.
std::string windows_normpath(std::string_view path);
// The non-empty parts of a normalised path split at backslashes.
std::vector<std::string> unc_parts(std::string_view normalised);
bool starts_unc(std::string_view s);
// "\\Server\Share" of a UNC path with its case kept, or nothing.
std::optional<std::string> unc_share_root_of(std::string_view path);

}  // namespace kx::winpath
