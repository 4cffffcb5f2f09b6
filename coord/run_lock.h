#pragma once
// indexing.lock: at most one indexing run at a time across all processes.
//
// The lock file appears only with its full content: the record is written to a
// temporary file and moved to the lock name with a move that fails when the name
// exists, so a reader never meets an empty or half-written lock of a live run. On file
// systems with neither hard links nor a no-replace rename the name is created
// exclusively and then filled; for that moment it reads as held by "unbekannt".
// A lock whose content still cannot be read (a damaged disk, an older version that
// crashed mid-write) counts as held by "unbekannt" while it is young and as stale once
// it is older than kUnreadableLockAge, so it cannot block indexing for ever.
// Stale locks are removed only under a short-lived cleanup guard (indexing.lock.cleanup,
// moved into place complete and naming its holder): the remover reads the lock again
// under the guard and removes it only if it is still stale, through the same opening,
// so it can never delete a lock that another process has just taken. A guard whose
// holder has gone is taken over at once on Windows (removed through the handle its
// content was read with) and after kCleanupGuardAge elsewhere.
// A start gives up only on a live holder: while the name is in the middle of a change
// (a stale lock being removed by someone else, a removed file that Windows still shows)
// it looks again, for kLockSettleTime at most.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "index/index_types.h"

namespace kx::coord {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kUnreadableLockAge{60};
inline constexpr std::chrono::seconds kCleanupGuardAge{30};
inline constexpr std::chrono::seconds kLockSettleTime{5};

// Who holds a run lock; the team index names its holder with the same record.
using index::LockRecord;

class IndexRunLock {
 public:
  IndexRunLock(std::string owner, fs::path lock_file);
  ~IndexRunLock() { release(); }
  IndexRunLock(const IndexRunLock&) = delete;
  IndexRunLock& operator=(const IndexRunLock&) = delete;

  // True when this object now holds the lock; false when another live run holds it.
  // Errors other than an existing lock (for example an unwritable folder) are thrown.
  bool acquire();
  // Gives the lock up if held; deletes the file only when it carries this process's id.
  void release() noexcept;
  bool acquired() const { return acquired_.load(); }
  const std::string& owner() const { return owner_; }

  // The holder's record, the "unbekannt" placeholder for an unreadable file, or
  // nothing when the lock is free. Removes a stale lock on the way. Never throws.
  static std::optional<LockRecord> current(const fs::path& lock_file);
  static bool _pid_running(long pid);

  // Called between finding a lock stale and removing it; lets tests hold one side
  // there while another process or thread takes the lock.
  static void set_stale_hook(std::function<void()> hook);

 private:
  std::string owner_;
  fs::path lock_file_;
  // The window hands its lock to the run's thread and may give it up itself at close.
  std::atomic<bool> acquired_{false};
};

}  // namespace kx::coord
