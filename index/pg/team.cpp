/*
 * Ties the driver-free team calls to the PostgreSQL classes: info_of turns a TeamConnection into
 * connection settings, and PgIndex, PgRunLock or the pg helpers do the work. A run gets its lock
 * from an opened PgIndex, while reading the state or the lock's holder needs only the connection
 * settings. read_team_state turns exceptions into text in the state it fills.
 */
#include "index/pg/team.h"

#include "index/pg/pg.h"
#include "index/pg/pg_index.h"
#include "index/pg/pg_run_lock.h"

namespace kx::index {

namespace {

pg::ConnectInfo info_of(const TeamConnection& c) { return {c.dsn, c.password, c.connect_timeout}; }

// Wraps PgRunLock behind the TeamLock interface, so that whoever holds the lock needs no PgRunLock
// type.
class PgTeamLock : public TeamLock {
 public:
  PgTeamLock(pg::ConnectInfo info, const std::string& owner) : lock_(std::move(info), owner) {}
  bool acquire() override { return lock_.acquire(); }
  void release() noexcept override { lock_.release(); }
  void record_end(const base::Json& fields) noexcept override { lock_.record_end(fields); }
  bool held() noexcept override { return lock_.held(); }

 private:
  PgRunLock lock_;
};

}  // namespace

std::unique_ptr<TeamLock> PgIndex::shared_run_lock(const std::string& owner) {
  create_schema();  // the lock's holder row has a table of its own
  return std::make_unique<PgTeamLock>(info_, owner);
}

std::optional<LockRecord> PgIndex::shared_lock_holder() { return PgRunLock::current(info_); }

std::pair<std::string, std::string> split_team_password(const std::string& dsn) { return pg::split_password(dsn); }

std::string describe_team_server(const std::string& dsn) { return pg::describe(dsn); }

std::optional<std::string> team_transport_problem(const std::string& dsn) { return pg::transport_problem(dsn); }

std::shared_ptr<Backend> open_team_index(const TeamConnection& c) { return std::make_shared<PgIndex>(info_of(c)); }

// Fields are filled in order over one connection, so a failure midway keeps what was read before
// it: `reachable` true together with an error means the connection stood and a later query failed.
void read_team_state(const TeamConnection& c, TeamState& st) {
  try {
    pg::Connection conn(info_of(c));
    st.reachable = true;
    // The desktop only reads: it looks for the tables and leaves making them to a run.
    pg::Result tables = conn.exec(
        "SELECT to_regclass('files') IS NOT NULL AND to_regclass('pages') IS NOT NULL"
        " AND to_regclass('run_holder') IS NOT NULL AND to_regclass('search_meta') IS NOT NULL");
    // to_regclass answers NULL for a missing table instead of failing, and PostgreSQL writes a
    // true boolean as "t".
    st.schema = tables.text(0, 0) == "t";
    // Missing tables are no error: `error` stays untouched, and the reads below are skipped.
    if (!st.schema) return;
    st.stats = pg_stats(conn);
    st.holder = PgRunLock::current(conn);
    st.last_run = PgRunLock::last_run(conn);
  } catch (const std::exception& e) {
    st.error = e.what();
  }
}

std::optional<LockRecord> team_lock_holder(const TeamConnection& c) { return PgRunLock::current(info_of(c)); }

}  // namespace kx::index
