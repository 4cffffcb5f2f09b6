#pragma once
// Reaching index roots on shares: the stored password form, connecting a share with
// the service's account, and the reachability probe with a hard time limit.
#include <functional>
#include <string>
#include <utility>

namespace kx::net {

// Base64 of a machine-bound protected blob; empty for an empty value, off Windows
// and on failure, so a password is never stored in the clear.
std::string protect_service_secret(const std::string& value);
std::string unprotect_service_secret(const std::string& value);

// (connected, message) for the system's answer `rc` to connecting `share`.
std::pair<bool, std::string> share_connection_result(const std::string& share, unsigned long rc);

// (connected, message). Local paths and UNC paths without a share need nothing.
std::pair<bool, std::string> connect_unc_path(const std::string& path, const std::string& username = {},
                                              const std::string& password = {});

// What the probe thread runs for one root; replaceable so that a hanging network
// check can be simulated.
using RootCheck = std::function<std::pair<bool, std::string>(const std::string& path)>;
RootCheck default_root_check(const std::string& username, const std::string& password, bool connect_unc);

// (reachable, message) within about `timeout` seconds (at least 0.2), never much later.
std::pair<bool, std::string> probe_index_root(const std::string& path, double timeout = 2.5,
                                              const std::string& username = {}, const std::string& password = {},
                                              bool connect_unc = false);
std::pair<bool, std::string> probe_index_root_with(const std::string& path, double timeout, RootCheck check);

}  // namespace kx::net
