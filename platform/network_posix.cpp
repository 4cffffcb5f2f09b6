/*
 * Fixed answers for builds outside Windows, with no state and no system call: an empty optional
 * means the facility is absent, and connecting a share reports success without acting.
 */
#ifndef _WIN32
#include "platform/network.h"

namespace kx::platform {

bool is_remote_drive(const std::string&) { return false; }
std::optional<std::string> universal_name(const std::string&) { return std::nullopt; }
unsigned long add_share_connection(const std::string&, const std::string&, const std::string&) { return 0; }
std::optional<std::string> protect_local_machine(const std::string&) { return std::nullopt; }
std::optional<std::string> unprotect(const std::string&) { return std::nullopt; }
bool is_windows() { return false; }

}  // namespace kx::platform
#endif
