#include "coord/search_priority.h"
#include "platform/u8path.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/config.h"
#include "base/log.h"
#include "coord/record_pid.h"
#include "platform/process.h"
#include "util/timefmt.h"

namespace kx::coord {

namespace {

double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<nlohmann::json> read_record(const fs::path& file, bool& missing) {
  missing = false;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    missing = !fs::exists(file, ec);
    if (missing) return std::nullopt;
    throw std::runtime_error("Suchpriorität nicht lesbar");
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

}  // namespace

void set_search_priority(const fs::path& file, bool active, long generation) {
  try {
    const long pid = platform::current_pid();
    if (active) {
      // Compact form with a blank after each comma and colon, ASCII only.
      std::string text = fmt::format("{{\"pid\": {}, \"generation\": {}, \"started_at\": \"{}\", \"expires_at\": {:.6f}}}",
                                     pid, generation, timefmt::local_iso_now(), epoch_now() + kSearchPriorityLifetime);
      fs::path tmp = file.parent_path() / platform::u8path("search_priority." + std::to_string(pid) + ".tmp");
      {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) throw std::runtime_error("temporäre Datei nicht schreibbar: " + platform::u8text(tmp));
      }
      // The indexing run polls this file; on Windows its brief reads refuse a replacement.
      bool refused = false;
      if (const int err = platform::replace_file_retrying(tmp, file, refused); err != 0) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw std::system_error(platform::os_error(err), platform::u8text(file));
      }
      return;
    }
    bool missing = false;
    std::optional<nlohmann::json> rec;
    try {
      rec = read_record(file, missing);
    } catch (...) {
      fs::remove(file);  // unreadable: nobody can rely on it
      return;
    }
    if (missing) return;
    if (!rec->is_object() || !rec->contains("pid") || !(*rec)["pid"].is_number_integer()) {
      fs::remove(file);
      return;
    }
    if (record_pid((*rec)["pid"]) == pid) fs::remove(file);
  } catch (const std::exception& e) {
    log::write_with_trace(log::Level::Debug, "Suchpriorität konnte nicht aktualisiert werden", e);
  }
}

bool search_priority_active(const fs::path& file) {
  try {
    bool missing = false;
    auto rec = read_record(file, missing);
    if (missing) return false;
    if (!rec->is_object()) return false;
    double expires = 0;
    long pid = 0;
    if (rec->contains("expires_at")) {
      const auto& v = (*rec)["expires_at"];
      if (!v.is_number()) return false;
      expires = v.get<double>();
    }
    if (rec->contains("pid")) {
      const auto& v = (*rec)["pid"];
      if (!v.is_number_integer()) return false;
      pid = record_pid(v);
    }
    if (expires < epoch_now() || (pid != 0 && !platform::pid_running(pid))) {
      std::error_code ec;
      fs::remove(file, ec);
      return false;
    }
    return true;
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
