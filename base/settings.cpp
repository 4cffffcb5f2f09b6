#include "base/settings.h"
#include "platform/u8path.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "base/log.h"
#include "platform/process.h"
#include "util/timefmt.h"
#include "util/text.h"

namespace kx::base {

namespace fs = std::filesystem;

Settings desktop_default_settings() {
  Settings s;
  s["index_folders"] = nlohmann::ordered_json::array();
  s["monitor_enabled"] = false;
  s["monitor_interval"] = 60;
  s["ocr_enabled"] = true;
  s["ocr_language"] = "deu+eng";
  s["theme"] = "light";
  s["settings_password"] = "";
  s["index_batch_limit"] = 2500;
  s["index_scan_limit"] = 20000;
  s["network_delay_ms"] = 25;
  s["local_delay_ms"] = 2;
  s["index_threads"] = 0;
  s["monitor_network_drives"] = false;
  s["index_engine"] = "gui";
  s["service_enabled"] = false;
  s["service_interval"] = 300;
  s["service_network_username"] = "";
  s["service_network_password"] = "";
  s["root_probe_timeout_seconds"] = 2.5;
  s["search_word_parts"] = true;
  s["search_order"] = "index";
  s["index_backend"] = "sqlite";
  s["postgres_dsn"] = "";
  s["postgres_password"] = "";
  return s;
}

// Used when the file lacks a key. The limits are lower and the delays longer than on the desktop,
// for example a batch of 500 instead of 2500. Keys the service has no default for still arrive if
// the file contains them.
Settings service_default_settings() {
  Settings s;
  s["index_folders"] = nlohmann::ordered_json::array();
  s["ocr_enabled"] = true;
  s["ocr_language"] = "deu+eng";
  s["index_batch_limit"] = 500;
  s["index_scan_limit"] = 5000;
  s["network_delay_ms"] = 50;
  s["local_delay_ms"] = 5;
  s["index_threads"] = 0;
  s["index_engine"] = "gui";
  s["service_interval"] = 300;
  s["service_network_username"] = "";
  s["service_network_password"] = "";
  s["search_word_parts"] = true;
  s["index_backend"] = "sqlite";
  s["postgres_dsn"] = "";
  s["postgres_password"] = "";
  return s;
}

static std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Datei kann nicht gelesen werden: " + platform::u8text(file));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Datei kann nicht gelesen werden: " + platform::u8text(file));
  return ss.str();
}

// Replaces whole top-level values, without merging arrays or objects inside them. Unknown keys are
// kept and so survive a load followed by a save. A null in the file also replaces the default.
static void overlay(Settings& base, const Settings& parsed) {
  for (auto& [key, value] : parsed.items()) base[key] = value;
}

namespace {

// Whether `file` exists and holds something other than a JSON object; the parser's
// reason in `why`.
bool unreadable(const fs::path& file, std::string& why) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return false;
  std::string text;
  try {
    text = read_all(file);
    if (Settings::parse(text).is_object()) return false;
    why = "kein JSON-Objekt";
  } catch (const nlohmann::json::parse_error& e) {
    // Where the parser stopped, as an editor counts it; its own words are English.
    size_t line = 1, column = 1;
    for (size_t i = 0; i + 1 < e.byte && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
        ++column;
      }
    }
    why = "Fehler in Zeile " + std::to_string(line) + ", Zeichen " + std::to_string(column);
  } catch (const std::exception& e) {
    why = e.what();
  }
  return true;
}


}  // namespace

std::optional<fs::path> keep_unreadable_settings(const fs::path& file) {
  std::string why;
  if (!unreadable(file, why)) return std::nullopt;
  const std::string text = read_all(file);
  // The same damaged text is kept once, however often it is read.
  std::error_code ec;
  const std::string prefix = platform::u8text(file.filename()) + ".defekt-";
  for (const auto& e : fs::directory_iterator(file.parent_path(), ec)) {
    const std::string name = platform::u8text(e.path().filename());
    if (name.rfind(prefix, 0) == 0 && read_all(e.path()) == text) return e.path();
  }
  fs::path copy = file;
  copy += ".defekt-" + timefmt::file_stamp_now();
  for (int n = 2; fs::exists(copy, ec); ++n) {
    copy = file;
    copy += ".defekt-" + timefmt::file_stamp_now() + "-" + std::to_string(n);
  }
  fs::copy_file(file, copy, ec);
  if (ec) {
    log::error("settings.json ist nicht lesbar ({}) und konnte nicht gesichert werden: {}", why, ec.message());
    return std::nullopt;
  }
  log::warning("settings.json ist nicht lesbar ({}); die Datei wurde als {} gesichert. Es gelten die Voreinstellungen.",
               why, platform::u8text(copy));
  return copy;
}

std::string settings_notice(const fs::path& file) {
  std::string why;
  if (!unreadable(file, why)) return {};
  const auto copy = keep_unreadable_settings(file);
  return "Die Einstellungsdatei „" + platform::u8text(file.filename()) + "“ ist nicht lesbar (" + why + ")" +
         (copy ? " und wurde als „" + platform::u8text(copy->filename()) + "“ gesichert" : "") +
         ". Bis sie korrigiert ist, gelten die Voreinstellungen; beim nächsten Speichern wird sie neu geschrieben.";
}

Settings load_settings(const fs::path& file) {
  Settings s = desktop_default_settings();
  try {
    Settings parsed = Settings::parse(read_all(file));
    if (parsed.is_object()) overlay(s, parsed);
    else keep_unreadable_settings(file);
  } catch (...) {
    // Kept before anything can write over it: a typo must not cost every setting.
    keep_unreadable_settings(file);
  }
  return s;
}

// A missing file means defaults, but one that exists and cannot be read or parsed throws, so the
// caller learns of it instead of running with the wrong folders.
Settings load_service_settings(const fs::path& file) {
  Settings s = service_default_settings();
  std::error_code ec;
  if (!fs::exists(file, ec)) return s;
  Settings parsed = Settings::parse(read_all(file));
  if (!parsed.is_object()) throw std::runtime_error("settings.json enthält kein JSON-Objekt");
  overlay(s, parsed);
  return s;
}

void write_file_atomically(const fs::path& target, const std::string& text) {
  // Windows refuses the replace while another process has the target open.
  bool refused = false;
  const int err = platform::write_replacing(target, text, refused);
  // This value marks a failed write and carries no system code. Any other nonzero result is a
  // system error number and is passed on in the exception, where a caller can examine it.
  if (err == platform::kWriteFailed)
    throw std::runtime_error("Datei kann nicht geschrieben werden: " + platform::u8text(target));
  if (err != 0)
    throw std::system_error(platform::os_error(err), "Datei kann nicht ersetzt werden: " + platform::u8text(target));
}

void save_settings(const fs::path& file, const Settings& settings) {
  keep_unreadable_settings(file);
  write_file_atomically(file, settings.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The reference points into the settings object and must not outlive it.
static const nlohmann::ordered_json& value_of(const Settings& s, const char* key) {
  auto it = s.find(key);
  if (it == s.end()) throw std::runtime_error(std::string("Einstellung fehlt: ") + key);
  return *it;
}

// Fractions are cut toward zero, so 2.9 gives 2. Text is read up to its first non-digit, so "12
// ms" gives 12; text without a leading number, or beyond 64 bits, throws.
long long setting_int(const Settings& s, const char* key) {
  const auto& v = value_of(s, key);
  // Numbers beyond the 64-bit range are cut to it: an unsigned one would wrap, and
  // converting a double that does not fit is undefined.
  if (v.is_number_unsigned())
    return static_cast<long long>(std::min<uint64_t>(v.get<uint64_t>(), std::numeric_limits<long long>::max()));
  // This test is also true for unsigned numbers, so the unsigned case has to come before it.
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isnan(d)) throw std::runtime_error(std::string("Einstellung ist keine Zahl: ") + key);
    // The bound is 2^63, the first double that no longer fits. The largest long long itself has no
    // exact double, so the comparison must include equality.
    if (d >= 9223372036854775808.0) return std::numeric_limits<long long>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<long long>::min();
    return static_cast<long long>(d);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) return std::stoll(v.get<std::string>());
  throw std::runtime_error(std::string("Einstellung ist keine Zahl: ") + key);
}

// Stricter than setting_int about booleans: true throws here, while setting_int gives 1.
double setting_number(const Settings& s, const char* key) {
  const auto& v = value_of(s, key);
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto d = text::parse_decimal(v.get<std::string>())) return *d;
  }
  throw std::runtime_error(std::string("Einstellung ist keine Zahl: ") + key);
}

// Text counts as true when it is not empty, whatever it says. Null is false, and arrays and
// objects are true.
bool setting_bool(const Settings& s, const char* key) {
  const auto& v = value_of(s, key);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.is_null();
}

// Values that are not text come back as JSON, so 60 gives "60" and null gives "null".
// setting_text_or returns its fallback for null instead.
std::string setting_text(const Settings& s, const char* key) {
  const auto& v = value_of(s, key);
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::string setting_text_or(const Settings& s, const char* key, const std::string& fallback) {
  auto it = s.find(key);
  if (it == s.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The fallback covers a missing key, for which setting_bool would throw. A key that is present but
// null gives false, not the fallback.
bool setting_bool_or(const Settings& s, const char* key, bool fallback) {
  if (!s.contains(key)) return fallback;
  try {
    return setting_bool(s, key);
  } catch (...) {
    return fallback;
  }
}

// The kind of root decides just which delay applies. Apart from index_threads, the keys read here
// must exist, or the call throws.
RunSettings run_settings(const Settings& s, bool network_root) {
  RunSettings r;
  r.ocr = setting_bool(s, "ocr_enabled");
  r.lang = setting_text(s, "ocr_language");
  // `long` has 32 bits on Windows; a larger number typed into the settings must not wrap.
  auto bounded = [&](const char* key) {
    // Clamped while still 64 bits wide, before the cast: 3000000000 becomes 2147483647.
    return static_cast<long>(std::clamp<long long>(setting_int(s, key), std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  };
  r.delay_ms = bounded(network_root ? "network_delay_ms" : "local_delay_ms");
  r.batch_limit = bounded("index_batch_limit");
  r.scan_limit = bounded("index_scan_limit");
  // Settings written before the readers existed lack it: one reader per core.
  r.index_threads = s.contains("index_threads") ? std::clamp(bounded("index_threads"), 0L, 64L) : 0;
  return r;
}

}  // namespace kx::base
