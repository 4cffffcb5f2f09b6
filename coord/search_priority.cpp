#include "coord/search_priority.h"
#include "platform/u8path.h"

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/config.h"
#include "base/log.h"
#include "coord/record_pid.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "util/timefmt.h"

namespace kx::coord {

namespace {

double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// What a record says, read as a whole; Broken: anything else (left for clearing).
enum class Verdict { Active, Over, Broken };

// A record counts for its lifetime after it was written, whatever expiry it names: anyone
// who can write the data folder could otherwise pause every run for good. A time stamp
// in the future (beyond a few seconds of clock skew) was set by hand and counts as over.
bool written_lately(const fs::path& file) {
  const auto stamp = platform::path_stamp(file);
  if (!stamp) return false;
  const double age = epoch_now() - static_cast<double>(stamp->mtime_ns) / 1e9;
  return age >= -5.0 && age <= kSearchPriorityLifetime;
}

Verdict judge(const std::string& text, bool lately) {
  try {
    const auto rec = nlohmann::json::parse(text);
    if (!rec.is_object()) return Verdict::Broken;
    double expires = 0;
    long pid = 0;
    if (rec.contains("expires_at")) {
      if (!rec["expires_at"].is_number()) return Verdict::Broken;
      expires = rec["expires_at"].get<double>();
    }
    if (rec.contains("pid")) {
      if (!rec["pid"].is_number_integer()) return Verdict::Broken;
      pid = record_pid(rec["pid"]);
    }
    if (!lately || expires < epoch_now() || (pid != 0 && !platform::pid_running(pid))) return Verdict::Over;
    return Verdict::Active;
  } catch (...) {
    return Verdict::Broken;
  }
}

bool own_or_broken(const std::string& text, long pid) {
  try {
    const auto rec = nlohmann::json::parse(text);
    if (!rec.is_object() || !rec.contains("pid") || !rec["pid"].is_number_integer()) return true;
    return record_pid(rec["pid"]) == pid;
  } catch (...) {
    return true;
  }
}

}  // namespace

void set_search_priority(const fs::path& file, bool active, long generation) {
  try {
    const long pid = platform::current_pid();
    if (active) {
      // Compact form with a blank after each comma and colon, ASCII only.
      std::string text = fmt::format("{{\"pid\": {}, \"generation\": {}, \"started_at\": \"{}\", \"expires_at\": {:.6f}}}",
                                     pid, generation, timefmt::local_iso_now(), epoch_now() + kSearchPriorityLifetime);
      // The indexing run polls this file; on Windows its brief reads refuse a replacement.
      bool refused = false;
      const int err = platform::write_replacing(file, text, refused);
      if (err == platform::kWriteFailed) throw std::runtime_error("nicht schreibbar: " + platform::u8text(file));
      if (err != 0) throw std::system_error(platform::os_error(err), platform::u8text(file));
      return;
    }
    // Removed through the opening it was read with: a record that another search put in
    // its place meanwhile stays. A name busy for a moment (Windows: a file on its way out)
    // is looked at again, since a record of this live process left behind would hold
    // every run back until it expires.
    platform::remove_shared_patiently(file, [&](const std::string& text) { return own_or_broken(text, pid); });
  } catch (const std::exception& e) {
    log::write_with_trace(log::Level::Debug, "Suchpriorität konnte nicht aktualisiert werden", e);
  }
}

bool search_priority_active(const fs::path& file) {
  try {
    // An expired record, or one of a process that has ended, is removed on the way: the
    // verdict is made on the content read through the opening that removes it.
    Verdict verdict = Verdict::Broken;
    const auto r = platform::remove_shared_if(file, [&](const std::string& text) {
      verdict = judge(text, written_lately(file));
      return verdict == Verdict::Over;
    });
    return r.read.state == platform::SharedState::Ok && verdict == Verdict::Active;
  } catch (...) {
    return false;
  }
}

bool wait_for_search_priority(const fs::path& file, const Event* cancel, const std::function<void()>& on_paused) {
  bool announced = false;
  while (search_priority_active(file)) {
    if (cancel && cancel->is_set()) return false;
    if (on_paused && !announced) {
      announced = true;
      try {
        on_paused();
      } catch (...) {
      }
    }
    if (cancel) {
      if (cancel->wait_for(std::chrono::milliseconds(100))) return false;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return true;
}

}  // namespace kx::coord
