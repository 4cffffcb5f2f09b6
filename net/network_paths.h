#pragma once
// Windows path forms of index roots on network shares, as pure text functions that
// behave the same on every platform; only the drive-mapping look-up asks the system.
#include <optional>
#include <string>

namespace kx::net {

bool is_network_path(const std::string& path);
// The UNC form of a path on a mapped drive, otherwise the normalised path.
std::string mapped_drive_to_unc(const std::string& path);
// Normalised, drive mapping resolved, trailing separators stripped, case-folded.
std::string canonical_network_path(const std::string& path);
std::optional<std::string> network_server_key(const std::string& path);
std::optional<std::string> network_share_key(const std::string& path);
// "\\Server\Share" with its case kept, or nothing for a path that is not UNC.
std::optional<std::string> unc_share_root(const std::string& path);

}  // namespace kx::net
