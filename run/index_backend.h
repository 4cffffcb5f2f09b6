#pragma once
// Which index the settings name: the SQLite file in the data folder ("index_backend"
// "sqlite", the default) or the team index on PostgreSQL ("postgresql", reached through
// "postgres_dsn"). The password of the database account never stands in
// settings.json in the clear: it is kept apart in "postgres_password", protected like
// the network password, and joins the connection only in memory.
#include <memory>
#include <optional>
#include <string>

#include "base/config.h"
#include "base/settings.h"
#include "coord/run_lock.h"
#include "index/backend.h"
#include "index/team.h"

namespace kx::run {

// True when the settings name the team index; throws a German error for a value that
// names neither backend.
bool team_index(const base::Settings& s);

// The index the settings name; throws a German error when it cannot be opened (a bad
// or unreachable database, a program built without PostgreSQL, a password written
// into postgres_dsn in the clear).
std::shared_ptr<index::Backend> open_backend(const base::Settings& s, const base::DataPaths& paths);
// The local file rebuilt from what can still be read of it, also when it is too damaged
// to open as an index; the lines say what was kept.
std::vector<std::string> rebuild_local_index(const base::DataPaths& paths);

// Points the settings at the team index: the connection string without its password,
// the password protected. The password is `password` when given, else the one the
// string carries; with neither, a stored password stays only while the string names
// the same connection as before (a password is never sent to another server). Throws
// a German error when the string is empty or cannot be read, or the password cannot be
// stored protected on this system (then libpq's password file is the place for it).
void set_postgres_dsn(base::Settings& s, const std::string& dsn, const std::string& password = {});

// What a desktop shows of the team index.
using TeamIndexState = index::TeamState;
// Asks the server the settings name, waiting at most `timeout_seconds` for it. Creates
// nothing and never throws: a dead server or a bad setting is the answer's error.
TeamIndexState team_index_state(const base::Settings& s, int timeout_seconds = 5);
// The database and server the settings name, without asking it.
std::string team_index_server(const base::Settings& s);

// Who holds the team index's run lock; nothing when it is free or the index is local.
std::optional<coord::LockRecord> team_lock_holder(const base::Settings& s);

}  // namespace kx::run
