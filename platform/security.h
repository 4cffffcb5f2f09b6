#pragma once
// Who may change the program and its data on Windows: the service's own account, the
// rights it is given on its folders and its service entry, and the check that nobody
// but administrators can change what the service runs. Only built on Windows.
#include <filesystem>
#include <string>
#include <vector>

namespace kx::platform {

// The service's own virtual account "NT SERVICE\{name}", which the service manager
// creates with the service; it has no password and only the rights given to it.
inline std::string service_account(const std::string& service_name) { return "NT SERVICE\\" + service_name; }

// The SID of a service's own account "NT SERVICE\{name}": S-1-5-80 followed by the SHA-1 of
// the name in upper case (UTF-16LE) as five 32-bit numbers. Needs no account lookup, so it
// is known before the service exists.
std::string service_sid(const std::string& service_name);

// The SIDs that may change what a privileged service runs: the system, the
// administrators, the system's installer account, plus `more`.
std::vector<std::string> trusted_writers(const std::vector<std::string>& more);

// Who besides `trusted` (SID texts) may write, append, delete, change the rights of or take
// over the object the security descriptor `sddl` describes: its owner, and every allowing
// entry with such rights that applies to the object itself. Names as the system gives
// them ("VORDEFINIERT\Benutzer"), the SID text where it has none. Throws for a descriptor
// that cannot be read.
std::vector<std::string> foreign_writers(const std::string& sddl, const std::vector<std::string>& trusted);
std::vector<std::string> foreign_writers_of(const std::filesystem::path& path, const std::vector<std::string>& trusted);

// The owner and access list of a file or folder, or of a service entry, as SDDL.
std::string security_of(const std::filesystem::path& path);
std::string service_security(const std::string& service_name);

// Grants `sid` modify rights on `folder`, inherited by everything below it. Writes
// nothing when such an entry is there already (so the service's own account, which may
// not change rights, can run its install again after an update). Throws on failure.
void grant_folder_modify(const std::filesystem::path& folder, const std::string& sid);
// Grants `sid` start, stop, status and configuration rights on the service entry `name`,
// likewise only when missing.
void grant_service_control(const std::string& name, const std::string& sid);

// The SID of the account this process runs as.
std::string own_account_sid();

// The SID of a named account or group ("Benutzer", "FIRMA\Sachbearbeitung"); throws
// with a German message when the system knows no such name.
std::string account_sid(const std::string& name);

}  // namespace kx::platform
