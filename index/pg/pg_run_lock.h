#pragma once
// The run lock of the team index, for machines that share no data folder: a session
// advisory lock on the database, held by a connection for the whole run, and a row
// "who is indexing" beside it. The lock decides; the row only names the holder and
// counts only while the holder's session still holds the lock, so a crashed machine
// frees the lock when the server drops its connection, and its row is then ignored.
#include <memory>
#include <optional>
#include <string>

#include "base/config.h"
#include "index/index_types.h"
#include "index/pg/pg.h"

namespace kx::index {

class PgRunLock {
 public:
  PgRunLock(pg::ConnectInfo info, std::string owner);
  ~PgRunLock() { release(); }
  PgRunLock(const PgRunLock&) = delete;
  PgRunLock& operator=(const PgRunLock&) = delete;

  // True when this object now holds the lock; false when another session holds it.
  // Errors of the server (unreachable, no rights) are thrown.
  bool acquire();
  void release() noexcept;
  // Notes how the holder's run ended, with this machine's name and the end time, as the
  // team index's last run that every desktop shows. Never throws: a note that cannot be
  // written is logged, and the run's own result stands.
  void record_end(const base::Json& fields) noexcept;
  bool acquired() const { return session_ != nullptr; }
  // Whether the lock's session is alive and still holds it (a round trip to the server).
  bool held() noexcept;

  // The holder's record, or nothing when it is free. A holder caught between taking the
  // lock and writing its row is asked again for up to a second; "unbekannt" when the lock
  // stays held without a matching row.
  static std::optional<LockRecord> current(const pg::ConnectInfo& info);
  // The same on a connection the caller holds.
  static std::optional<LockRecord> current(pg::Connection& c);
  // The note of the last finished run (owner, host, finished_at and the run's counts);
  // an empty object when no run has finished yet.
  static base::Json last_run(pg::Connection& c);

 private:
  pg::ConnectInfo info_;
  std::string owner_;
  std::unique_ptr<pg::Connection> session_;
};

}  // namespace kx::index
