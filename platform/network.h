#pragma once
// Windows networking and data protection. Off Windows there are no mapped drives,
// no share logons and no machine-bound secret store.
#include <optional>
#include <string>

namespace kx::platform {

// GetDriveTypeW says DRIVE_REMOTE for the path's root. Always false off Windows.
bool is_remote_drive(const std::string& path);

// WNetGetUniversalNameW for a path on a mapped drive; nothing when not mapped.
// Throws when the call cannot be made at all.
std::optional<std::string> universal_name(const std::string& path);

// WNetAddConnection2W for a share root without a drive letter, temporary.
// Returns the Windows result code (0 success). Off Windows: 0.
unsigned long add_share_connection(const std::string& share_root, const std::string& username,
                                   const std::string& password);

// CryptProtectData / CryptUnprotectData with the machine flag; nothing off Windows.
// Throw on failure.
std::optional<std::string> protect_local_machine(const std::string& data);
std::optional<std::string> unprotect(const std::string& blob);

bool is_windows();

}  // namespace kx::platform
