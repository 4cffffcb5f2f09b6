#include "index/pg/pg_run_lock.h"

#include <chrono>
#include <thread>

#include "base/log.h"
#include "platform/process.h"
#include "util/timefmt.h"

namespace kx::index {

namespace {

// The two keys of the run's advisory lock ("KXRL" and 1); the schema lock uses 1263424588/1.
constexpr const char* kKeys = "1263424588, 2";
constexpr const char* kHeldBy =
    "SELECT l.pid FROM pg_locks l WHERE l.locktype = 'advisory' AND l.classid::bigint = 1263424588"
    " AND l.objid::bigint = 2 AND l.objsubid = 2 AND l.granted"
    " AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())";

// The search_meta row that notes the last finished run.
constexpr const char* kLastRunKey = "last_run";

}  // namespace

PgRunLock::PgRunLock(pg::ConnectInfo info, std::string owner) : info_(std::move(info)), owner_(std::move(owner)) {}

bool PgRunLock::acquire() {
  if (session_) return true;
  auto session = std::make_unique<pg::Connection>(info_);
  pg::Result got = session->exec(std::string("SELECT pg_try_advisory_lock(") + kKeys + ")");
  if (got.text(0, 0) != "t") return false;
  session->exec(
      "INSERT INTO run_holder(id, owner, host, pid, started_at, session_pid) VALUES(1, $1, $2, $3, $4, pg_backend_pid())"
      " ON CONFLICT(id) DO UPDATE SET owner = excluded.owner, host = excluded.host, pid = excluded.pid,"
      " started_at = excluded.started_at, session_pid = excluded.session_pid",
      {pg::p(owner_), pg::p(platform::host_name()), pg::p(static_cast<int64_t>(platform::current_pid())),
       pg::p(timefmt::local_iso_now())});
  session_ = std::move(session);
  return true;
}

bool PgRunLock::held() noexcept {
  if (!session_) return false;
  try {
    // The session that took the lock, asked whether it still has it: a server restart or
    // a connection dropped on the way ends the session and frees the lock.
    return session_->exec(std::string(kHeldBy) + " AND l.pid = pg_backend_pid()").rows() == 1;
  } catch (const std::exception& e) {
    log::write_with_trace(log::Level::Warning, "Indexsperre im Team-Index nicht mehr gehalten", e);
    return false;
  }
}

void PgRunLock::release() noexcept {
  if (!session_) return;
  try {
    session_->exec("DELETE FROM run_holder WHERE session_pid = pg_backend_pid()");
    session_->exec(std::string("SELECT pg_advisory_unlock(") + kKeys + ")");
  } catch (const std::exception& e) {
    // Closing the session below gives the lock up all the same.
    log::write_with_trace(log::Level::Warning, "Indexsperre in der Datenbank konnte nicht entfernt werden", e);
  }
  session_.reset();
}

void PgRunLock::record_end(const base::Json& fields) noexcept {
  if (!session_) return;
  try {
    base::Json note = fields;
    note["owner"] = owner_;
    note["host"] = platform::host_name();
    note["finished_at"] = timefmt::local_iso_now();
    session_->exec(
        "INSERT INTO search_meta(key, value) VALUES($1, $2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        {pg::p(kLastRunKey), pg::p(note.dump(-1, ' ', false, base::Json::error_handler_t::replace))});
  } catch (const std::exception& e) {
    log::write_with_trace(log::Level::Warning, "Letzter Lauf konnte im Team-Index nicht vermerkt werden", e);
  }
}

std::optional<LockRecord> PgRunLock::current(const pg::ConnectInfo& info) {
  pg::Connection c(info);
  return current(c);
}

base::Json PgRunLock::last_run(pg::Connection& c) {
  pg::Result r = c.exec("SELECT value FROM search_meta WHERE key = $1", {pg::p(kLastRunKey)});
  if (r.rows() == 0) return base::Json::object();
  base::Json note = base::Json::parse(r.text(0, 0), nullptr, false);
  return note.is_object() ? note : base::Json::object();
}

std::optional<LockRecord> PgRunLock::current(pg::Connection& c) {
  // A holder writes its row right after it took the lock; one asked in between is looked
  // at again for a moment before it counts as unknown.
  for (int look = 0;; ++look) {
    pg::Result held = c.exec(kHeldBy);
    if (held.rows() == 0) return std::nullopt;
    pg::Result row = c.exec(
        "SELECT owner, pid, host, started_at FROM run_holder WHERE id = 1 AND session_pid = $1::integer",
        {pg::p(held.text(0, 0))});
    if (row.rows() > 0)
      return LockRecord{row.text(0, 0), static_cast<long>(row.int64(0, 1)), row.text(0, 2), row.text(0, 3),
                        std::nullopt};
    if (look == 20) return LockRecord{"unbekannt", 0, "", "", std::nullopt};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kx::index
