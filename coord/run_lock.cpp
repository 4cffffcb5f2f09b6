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
#include "util/timefmt.h"

namespace kx::coord {

namespace {

using Json = nlohmann::ordered_json;

enum class ReadState { Missing, Unreadable, Ok };

struct ReadResult {
  ReadState state = ReadState::Missing;
  LockRecord record;
};

ReadResult read_lock(const fs::path& file) {
  ReadResult r;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    r.state = fs::exists(file, ec) ? ReadState::Unreadable : ReadState::Missing;
    return r;
  }
  try {
    std::stringstream ss;
    ss << in.rdbuf();
    Json j = Json::parse(ss.str());
    if (!j.is_object()) throw std::runtime_error("kein Objekt");
    long pid = 0;
    if (j.contains("pid")) {
      if (!j["pid"].is_number_integer()) throw std::runtime_error("pid keine Zahl");
      pid = record_pid(j["pid"]);
    }
    auto text = [&](const char* key) {
      return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    r.record = LockRecord{text("owner"), pid, text("host"), text("started_at")};
    r.state = ReadState::Ok;
  } catch (...) {
    r.state = ReadState::Unreadable;
  }
  return r;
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

LockRecord placeholder() { return LockRecord{"unbekannt", 0, "", ""}; }

bool older_than(const fs::path& file, std::chrono::seconds age) {
  std::error_code ec;
  auto t = fs::last_write_time(file, ec);
  if (ec) return false;
  return fs::file_time_type::clock::now() - t > age;
}

// On Windows a file that another process is reading at this moment (a window showing who
// indexes, a racer looking at the lock) cannot be deleted. Readers hold it for
// microseconds, so a short retry gets through; giving up at once would leave a lock with a
// live id behind, or make every racer for a stale lock give up.
bool remove_file_patiently(const fs::path& file, std::error_code& ec) {
  for (int attempt = 0;; ++attempt) {
    if (fs::remove(file, ec)) return true;
    if (!ec || attempt >= 200) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool is_stale(const ReadResult& r, const fs::path& file) {
  if (r.state == ReadState::Ok) return !platform::pid_running(r.record.pid);
  if (r.state == ReadState::Unreadable) return older_than(file, kUnreadableLockAge);
  return false;
}

// Removes the lock file if it is still stale when looked at under the cleanup guard.
// True when the lock is gone afterwards (removed here or by someone else).
bool remove_stale(const fs::path& lock_file) {
  fs::path guard = lock_file;
  guard += ".cleanup";
  std::error_code ec;
  fs::path tmp = lock_file.parent_path() / platform::u8path("indexing.lock.cleanup." + std::to_string(platform::current_pid()) + "." +
                                            std::to_string(platform::current_thread_id()) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << platform::current_pid();
  }
  bool have_guard = false;
  try {
    have_guard = platform::move_no_replace(tmp, guard);
    if (!have_guard && older_than(guard, kCleanupGuardAge)) {
      // A remover died inside the guard; it is held for microseconds otherwise.
      fs::remove(guard, ec);
      have_guard = platform::move_no_replace(tmp, guard);
    }
  } catch (...) {
  }
  fs::remove(tmp, ec);
  if (!have_guard) return false;  // someone else is cleaning up right now

  bool gone = false;
  ReadResult again = read_lock(lock_file);
  if (again.state == ReadState::Missing) {
    gone = true;
  } else if (is_stale(again, lock_file)) {
    gone = remove_file_patiently(lock_file, ec) || !fs::exists(lock_file, ec);
  }
  // A racer looking at the guard's age holds it open for a moment, and Windows will not
  // delete an open file: a guard left behind would refuse every start for its full age.
  remove_file_patiently(guard, ec);
  return gone;
}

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
    ReadResult r = read_lock(lock_file);
    if (r.state == ReadState::Missing) return std::nullopt;
    if (is_stale(r, lock_file)) {
      run_stale_hook();
      if (remove_stale(lock_file)) return std::nullopt;
      ReadResult again = read_lock(lock_file);
      if (again.state == ReadState::Missing) return std::nullopt;
      return again.state == ReadState::Ok ? again.record : placeholder();
    }
    if (r.state == ReadState::Unreadable) return placeholder();
    return r.record;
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
  const std::string text = rec.dump(2, ' ', false, Json::error_handler_t::replace);
  fs::path tmp = lock_file_.parent_path() / platform::u8path("indexing.lock." + std::to_string(platform::current_pid()) + "." +
                                             std::to_string(platform::current_thread_id()) + ".tmp");
  for (int attempt = 0; attempt < 2; ++attempt) {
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
    if (current(lock_file_)) return false;
  }
  return false;
}

void IndexRunLock::release() noexcept {
  if (!acquired_.exchange(false)) return;
  try {
    ReadResult r = read_lock(lock_file_);
    if (r.state == ReadState::Unreadable) throw std::runtime_error("Sperrdatei nicht lesbar");
    if (r.state == ReadState::Ok && r.record.pid == platform::current_pid()) {
      std::error_code ec;
      if (!remove_file_patiently(lock_file_, ec) && ec) throw std::system_error(ec, platform::u8text(lock_file_));
    }
  } catch (const std::exception& e) {
    log::write_with_trace(log::Level::Warning, "Indexsperre konnte nicht entfernt werden", e);
  }
}

}  // namespace kx::coord
