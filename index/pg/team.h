#pragma once
// The team index on PostgreSQL as the rest of the program reaches it, without the
// database driver's headers. A build without PostgreSQL answers each call with the
// German reason.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "index/backend.h"
#include "index/team.h"

namespace kx::index {

// The connection string without its password, and the password it carried. Throws a
// German error for a string that cannot be read.
std::pair<std::string, std::string> split_team_password(const std::string& dsn);
// Database, host and port named by a connection string; never its password.
std::string describe_team_server(const std::string& dsn);

// Why the server the string names may not be used as it stands (German): one off this
// machine without a checked, encrypted connection. Throws for an unreadable string.
std::optional<std::string> team_transport_problem(const std::string& dsn);

// Connects and refuses tables of a newer program; makes nothing (a desktop may only
// read). Throws a German error.
std::shared_ptr<Backend> open_team_index(const TeamConnection& c);

// Fills reachable, schema, figures, holder and last run; a server that cannot be asked
// leaves its German error in `state.error`. Never throws.
void read_team_state(const TeamConnection& c, TeamState& state);

std::optional<LockRecord> team_lock_holder(const TeamConnection& c);

}  // namespace kx::index
