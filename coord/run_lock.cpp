#include "coord/run_lock.h"
#include "platform/u8path.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/config.h"
#include "base/log.h"
#include "coord/record_pid.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "util/timefmt.h"

namespace kx::coord {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Busy: the name is there but cannot be read at this moment (on Windows: being removed).
enum class ReadState { Missing, Unreadable, Ok, Busy };

struct ReadResult {
  ReadState state = ReadState::Missing;
  LockRecord record;
};

ReadResult parse_lock(const std::string& text) {
  ReadResult r;
  try {
    Json j = Json::parse(text);
    if (!j.is_object()) throw std::runtime_error("kein Objekt");
    long pid = 0;
    if (j.contains("pid")) {
      if (!j["pid"].is_number_integer()) throw std::runtime_error("pid keine Zahl");
      pid = record_pid(j["pid"]);
    }
    auto field = [&](const char* key) {
      return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    r.record = LockRecord{field("owner"), pid, field("host"), field("started_at"), std::nullopt};
    if (j.contains("process_started") && j["process_started"].is_number_integer())
      r.record.process_started = j["process_started"].get<long long>();
    r.state = ReadState::Ok;
  } catch (...) {
    r.state = ReadState::Unreadable;
  }
  return r;
}

ReadResult from_shared(const platform::SharedRead& raw) {
  if (raw.state == platform::SharedState::Missing) return {};
  if (raw.state == platform::SharedState::Busy) return {ReadState::Busy, {}};
  return parse_lock(raw.text);
}

ReadResult read_lock(const fs::path& file) {
  try {
    return from_shared(platform::read_shared(file));
  } catch (...) {
    return {ReadState::Unreadable, {}};
  }
}

std::mutex g_hook_mutex;
std::function<void()> g_stale_hook;

void run_stale_hook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_stale_hook;
  }
  if (hook) hook();
}

LockRecord placeholder() { return LockRecord{"unbekannt", 0, "", "", std::nullopt}; }

bool older_than(const fs::path& file, std::chrono::seconds age) {
  std::error_code ec;
  auto t = fs::last_write_time(file, ec);
  if (ec) return false;
  return fs::file_time_type::clock::now() - t > age;
}

bool holder_gone(const LockRecord& rec) {
  if (!platform::pid_running(rec.pid)) return true;
  if (!rec.process_started) {
    // An older version's record, or a planted one naming any live process: it counts only
    // while that process is one of this program's (as far as its name can be told).
    const auto name = platform::process_program_name(rec.pid);
    return name && name->rfind("kestrelynx", 0) != 0;
  }
  const auto started = platform::process_start(rec.pid);
  return started && *started != *rec.process_started;
}

bool is_stale(const ReadResult& r, const fs::path& file) {
  if (r.state == ReadState::Ok) return holder_gone(r.record);
  if (r.state == ReadState::Unreadable) return older_than(file, kUnreadableLockAge);
  return false;
}

// The guard names its holder: process, thread and the process's start.
std::string guard_token() {
  const long pid = platform::current_pid();
  return std::to_string(pid) + " " + std::to_string(platform::current_thread_id()) + " " +
         std::to_string(platform::process_start(pid).value_or(0));
}

// Whether the remover a guard names may still be at work. A guard without a readable
// holder is being filled (where it must be created first, as on FAT) and counts as live.
bool guard_holder_alive(const std::string& token) {
  std::istringstream in(token);
  long pid = 0;
  unsigned long long thread = 0;
  long long started = 0;
  if (!(in >> pid) || pid <= 0) return true;
  if (!platform::pid_running(pid)) return false;
  if (!(in >> thread >> started) || started == 0) return true;
  const auto now = platform::process_start(pid);
  return !now || *now == started;
}

enum class Cleanup {
  Gone,        // the stale lock is gone
  StillThere,  // the name holds a lock that is not stale (taken meanwhile)
  Wait,        // another process is removing it right now: look again in a moment
  GiveUp,      // a remover died inside the guard, which cannot be taken over safely yet
};

// Takes the cleanup guard, or takes over one whose holder is gone: on Windows at once,
// since the guard is removed through the handle its owner was read with; elsewhere once
// it is kCleanupGuardAge old, since removing by name could hit a guard just taken anew.
Cleanup take_guard(const fs::path& guard, const fs::path& tmp) {
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << guard_token();
    out.flush();
    // An empty guard (a full disk) would read as one being filled and hold everyone back.
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw std::runtime_error("Aufräumsperre kann nicht angelegt werden: " + platform::u8text(guard));
    }
  }
  struct TmpRemover {
    const fs::path& tmp;
    ~TmpRemover() {
      std::error_code ec;
      fs::remove(tmp, ec);
    }
  } remover{tmp};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (platform::move_no_replace(tmp, guard)) return Cleanup::Gone;
    bool owner_alive = true;
    const auto seen = platform::remove_shared_if(guard, [&](const std::string& token) {
      owner_alive = guard_holder_alive(token);
      // A guard is held for moments; one this old belongs to a remover that hangs or died.
      if (older_than(guard, kCleanupGuardAge)) return true;
      return platform::removal_is_exact() && !owner_alive;
    });
    if (seen.removed || seen.read.state == platform::SharedState::Missing) continue;
    if (seen.read.state == platform::SharedState::Busy || owner_alive) return Cleanup::Wait;
    return Cleanup::GiveUp;
  }
  return Cleanup::Wait;
}

// Removes the lock file if it is still stale when looked at under the cleanup guard.
Cleanup remove_stale(const fs::path& lock_file) {
  fs::path guard = lock_file;
  guard += ".cleanup";
  const fs::path tmp = lock_file.parent_path() / platform::u8path("indexing.lock.cleanup." + std::to_string(platform::current_pid()) +
                                                                  "." + std::to_string(platform::current_thread_id()) + ".tmp");
  Cleanup got = Cleanup::Wait;
  try {
    got = take_guard(guard, tmp);
  } catch (...) {
    return Cleanup::GiveUp;  // an unwritable folder: the stale lock is reported as it is
  }
  if (got != Cleanup::Gone) return got;

  Cleanup result = Cleanup::Wait;
  try {
    const auto seen = platform::remove_shared_if(
        lock_file, [&](const std::string& text) { return is_stale(parse_lock(text), lock_file); });
    if (seen.removed || seen.read.state == platform::SharedState::Missing) {
      result = Cleanup::Gone;
    } else if (seen.read.state == platform::SharedState::Ok) {
      result = Cleanup::StillThere;
    }
  } catch (...) {
  }
  // Only this holder's own guard: a guard left behind would hold every remover back.
  const std::string token = guard_token();
  try {
    platform::remove_shared_patiently(guard, [&](const std::string& text) { return text == token; });
  } catch (const std::exception& e) {
    log::write_with_trace(log::Level::Warning, "Aufräumsperre der Indexsperre konnte nicht entfernt werden", e);
  }
  return result;
}

enum class Look { Free, Held, Again };

struct LookResult {
  Look look = Look::Again;
  LockRecord holder;
};

LookResult held_by(const ReadResult& r) {
  return {Look::Held, r.state == ReadState::Ok ? r.record : placeholder()};
}

// One look at the lock's name: free (a stale lock removed on the way), held by a live
// run, or in the middle of a change that passes within moments.
LookResult look_at(const fs::path& lock_file) {
  const ReadResult r = read_lock(lock_file);
  if (r.state == ReadState::Missing) return {Look::Free, {}};
  if (r.state == ReadState::Busy) return {};
  if (!is_stale(r, lock_file)) return held_by(r);
  run_stale_hook();
  switch (remove_stale(lock_file)) {
    case Cleanup::Gone:
      return {Look::Free, {}};
    case Cleanup::Wait:
      return {};
    case Cleanup::GiveUp:
      return held_by(r);
    case Cleanup::StillThere:
      break;
  }
  const ReadResult again = read_lock(lock_file);
  if (again.state == ReadState::Missing) return {Look::Free, {}};
  if (again.state == ReadState::Busy || is_stale(again, lock_file)) return {};
  return held_by(again);
}

// Pauses between looks: short at first, since the changes waited for take microseconds.
void pause(int round) { std::this_thread::sleep_for(std::chrono::microseconds(round < 20 ? 200 : 5000)); }

}  // namespace

IndexRunLock::IndexRunLock(std::string owner, fs::path lock_file)
    : owner_(std::move(owner)), lock_file_(std::move(lock_file)) {}

void IndexRunLock::set_stale_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_stale_hook = std::move(hook);
}

bool IndexRunLock::_pid_running(long pid) { return platform::pid_running(pid); }

std::optional<LockRecord> IndexRunLock::current(const fs::path& lock_file) {
  try {
    // The window asks from its own thread: it waits a moment for a change in motion, then
    // shows the holder as unknown rather than freeze.
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    for (int round = 0;; ++round) {
      const LookResult seen = look_at(lock_file);
      if (seen.look == Look::Free) return std::nullopt;
      if (seen.look == Look::Held) return seen.holder;
      if (Clock::now() > deadline) return placeholder();
      pause(round);
    }
  } catch (...) {
    return placeholder();
  }
}

bool IndexRunLock::acquire() {
  Json rec;
  rec["owner"] = owner_;
  rec["pid"] = platform::current_pid();
  rec["host"] = platform::host_name();
  rec["started_at"] = timefmt::local_iso_now();
  if (const auto started = platform::process_start(platform::current_pid())) rec["process_started"] = *started;
  const std::string text = rec.dump(2, ' ', false, Json::error_handler_t::replace);
  fs::path tmp = lock_file_.parent_path() / platform::u8path("indexing.lock." + std::to_string(platform::current_pid()) + "." +
                                             std::to_string(platform::current_thread_id()) + ".tmp");
  // Gives up only on a live holder: a racer that gave up on a stale lock being removed
  // by another could leave a round in which nobody starts.
  const auto deadline = Clock::now() + kLockSettleTime;
  for (int round = 0;; ++round) {
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      out.flush();
      if (!out) {
        std::error_code ec;
        fs::remove(tmp, ec);
        throw std::runtime_error("Indexsperre kann nicht angelegt werden: " + platform::u8text(lock_file_));
      }
    }
    bool created = false;
    try {
      created = platform::move_no_replace(tmp, lock_file_);
    } catch (...) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw;
    }
    if (created) {
      acquired_ = true;
      return true;
    }
    std::error_code ec;
    fs::remove(tmp, ec);
    const LookResult seen = look_at(lock_file_);
    if (seen.look == Look::Held) return false;
    // Free right after a stale lock went: take it at once. Free again and again while the
    // move still finds the name taken (a dangling link, a name Windows keeps for a
    // removed file) is a change in motion like any other.
    if (Clock::now() > deadline) {
      log::warning("Indexsperre blieb {} s lang in Bewegung; Start wird abgelehnt", kLockSettleTime.count());
      return false;
    }
    if (seen.look == Look::Again || round >= 2) pause(round);
  }
}

void IndexRunLock::release() noexcept {
  if (!acquired_.exchange(false)) return;
  try {
    bool unreadable = false;
    platform::remove_shared_patiently(lock_file_, [&](const std::string& text) {
      const ReadResult r = parse_lock(text);
      unreadable = r.state == ReadState::Unreadable;
      return r.state == ReadState::Ok && r.record.pid == platform::current_pid();
    });
    if (unreadable) throw std::runtime_error("Sperrdatei nicht lesbar");
  } catch (const std::exception& e) {
    log::write_with_trace(log::Level::Warning, "Indexsperre konnte nicht entfernt werden", e);
  }
}

}  // namespace kx::coord
