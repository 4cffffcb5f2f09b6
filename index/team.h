#pragma once
// The team index as a desktop sees it, whatever server keeps it: how to reach it, what
// it says about itself, and the run lock shared by the machines of a team.
#include <optional>
#include <string>

#include "base/config.h"
#include "index/index_types.h"

namespace kx::index {

struct TeamConnection {
  std::string dsn;       // the connection string without its password
  std::string password;  // in memory only
  // Seconds to wait for the server above what the string says; 0 keeps its own limit.
  int connect_timeout = 0;
};

// What a desktop reads of the team index; it makes nothing.
struct TeamState {
  std::string server;          // database, host and port; never the password
  bool setting_error = false;  // the settings cannot name a connection (`error` says why)
  bool reachable = false;
  bool schema = false;  // the index's tables exist (the first run or `postgres` makes them)
  std::string error;    // German: why the server could not be asked
  Stats stats;
  std::optional<LockRecord> holder;            // who indexes now, on which machine
  base::Json last_run = base::Json::object();  // owner, host, finished_at, checked, changed, failed
};
// The run lock across machines, held for a run.
class TeamLock {
 public:
  virtual ~TeamLock() = default;
  virtual bool acquire() = 0;
  virtual void release() noexcept = 0;
  // Notes the run's end in the team index (its counts and when); never throws.
  virtual void record_end(const base::Json& fields) noexcept = 0;
  // Whether this machine still holds the lock: false once its session is gone (a server
  // restart, a dropped connection), when another machine may already have started.
  virtual bool held() noexcept = 0;
};
}  // namespace kx::index
