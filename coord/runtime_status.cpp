#include "coord/runtime_status.h"
#include "platform/u8path.h"

#include <chrono>
#include <system_error>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/config.h"
#include "base/log.h"
#include "platform/process.h"
#include "platform/shared_file.h"
#include "util/timefmt.h"

namespace kx::coord {

namespace {

std::mutex g_status_mutex;  // serialises every status write of this process

// Missing: nothing to read; false also while the name is busy (Windows: being replaced).
enum class TextRead { Ok, Missing, Again };

TextRead read_text(const fs::path& file, std::string& out) {
  try {
    auto r = platform::read_shared(file);
    if (r.state == platform::SharedState::Missing) return TextRead::Missing;
    if (r.state == platform::SharedState::Busy) return TextRead::Again;
    out = std::move(r.text);
    return TextRead::Ok;
  } catch (...) {
    return TextRead::Again;
  }
}

bool write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

void write_runtime_status(const fs::path& status_file, const Record& fields) {
  std::lock_guard lock(g_status_mutex);
  try {
    Record record = read_runtime_status(status_file);
    for (auto& [key, value] : fields.items()) record[key] = value;
    record["updated_at"] = timefmt::local_iso_now();
    const std::string text = record.dump(2, ' ', false, Record::error_handler_t::replace);

    bool refused = false;
    const int err = platform::write_replacing(status_file, text, refused);
    if (err == 0) return;
    if (err == platform::kWriteFailed)
      throw std::runtime_error("temporäre Datei nicht schreibbar: " + platform::u8text(status_file));
    if (!refused) throw std::system_error(platform::os_error(err), platform::u8text(status_file));
    // Still held open by a reader: overwrite in place rather than lose the update.
    if (!write_text(status_file, text)) throw std::system_error(platform::os_error(err), platform::u8text(status_file));
  } catch (const std::exception& e) {
    log::warning("Laufzeitstatus konnte vorübergehend nicht geschrieben werden: {}", e.what());
  }
}

std::optional<Record> parse_runtime_status(const std::string& text) {
  try {
    Record r = Record::parse(text);
    if (r.is_object()) return r;
  } catch (...) {
  }
  return std::nullopt;
}

Record read_runtime_status(const fs::path& status_file) {
  // A writer whose replacement was refused by readers holding the file (Windows) writes
  // it in place; a read that meets it half written or held tries again shortly after.
  for (int attempt = 1;; ++attempt) {
    std::string text;
    const TextRead got = read_text(status_file, text);
    if (got == TextRead::Missing) return Record::object();
    if (got == TextRead::Ok) {
      if (auto r = parse_runtime_status(text)) return std::move(*r);
    }
    if (attempt == 8) return Record::object();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}


std::string trigger_timestamp() {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::string s = timefmt::local_iso(now);
  if (us != 0) s += fmt::format(".{:06}", us);
  return s;
}

void write_trigger_file(const fs::path& trigger_file) {
  // Put in place whole: written in place, the service could remove it while it is still
  // open here (Windows refuses that) or see it empty.
  bool refused = false;
  if (const int err = platform::write_replacing(trigger_file, trigger_timestamp(), refused); err != 0)
    throw std::runtime_error("Auslösedatei kann nicht geschrieben werden: " + platform::u8text(trigger_file) +
                             (err == platform::kWriteFailed ? std::string() : " (" + platform::os_error(err).message() + ")"));
}

}  // namespace kx::coord
