// The JSON records in the data folder can hold anything after a crash, a full disk or
// a hand edit. Their readers never throw where they promise not to, keep what the file
// says, and never take a record for a live process that cannot be one.
#include <fstream>
#include <iterator>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/settings.h"
#include "coord/run_lock.h"
#include "coord/runtime_status.h"
#include "coord/search_priority.h"
#include "platform/process.h"
#include "tests/fuzz/fuzz_support.h"

using namespace kx;
using Json = nlohmann::ordered_json;

namespace {

std::optional<Json> parsed(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// A process id as the record gives it, only when it can name a live process here.
bool live_pid(const Json& v) {
  if (!v.is_number_integer()) return false;
  const bool in_range = v.is_number_unsigned()
                           ? v.get<uint64_t>() - 1 < static_cast<uint64_t>(std::numeric_limits<pid_t>::max())
                           : v.get<int64_t>() > 0 && v.get<int64_t>() <= std::numeric_limits<pid_t>::max();
  if (!in_range) return false;
  return ::kill(static_cast<pid_t>(v.get<int64_t>()), 0) == 0;
}

void check_settings(const std::filesystem::path& file, const std::string& text) {
  const auto j = parsed(text);
  base::Settings s = base::load_settings(file);  // must not throw
  // A file that is no JSON object is kept once as a copy beside it, with its very bytes;
  // a readable one is not. The copies go again, so that the next input starts bare.
  int copies = 0;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().rfind(file.filename().string() + ".defekt-", 0) != 0) continue;
    ++copies;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    KX_FUZZ_CHECK(kept == text, text);
    in.close();
    std::filesystem::remove(e.path());
  }
  KX_FUZZ_CHECK(copies == (j && j->is_object() ? 0 : 1), text);
  const base::Settings defaults = base::desktop_default_settings();
  for (auto& [key, value] : defaults.items()) KX_FUZZ_CHECK(s.contains(key), key);
  if (j && j->is_object())
    for (auto& [key, value] : j->items()) KX_FUZZ_CHECK(s[key] == value, key);

  try {
    s = base::load_service_settings(file);
  } catch (const std::exception&) {
    KX_FUZZ_CHECK(!(j && j->is_object()), text);
    return;
  }
  KX_FUZZ_CHECK(j && j->is_object(), text);
  for (const bool network : {false, true}) {
    base::RunSettings r;
    try {
      r = base::run_settings(s, network);
    } catch (const std::exception&) {
      continue;  // a value of the wrong type fails the cycle, as it should
    }
    // A number is cut to the 32-bit range, never wrapped.
    const auto expect = [&](const char* key, long got) {
      const auto& v = s[key];
      if (!v.is_number()) return;
      const long double n = v.is_number_unsigned() ? static_cast<long double>(v.get<uint64_t>())
                            : v.is_number_integer() ? static_cast<long double>(v.get<int64_t>())
                                                    : std::trunc(static_cast<long double>(v.get<double>()));
      const long double want = std::clamp<long double>(n, std::numeric_limits<int32_t>::min(),
                                                       std::numeric_limits<int32_t>::max());
      KX_FUZZ_CHECK(static_cast<long double>(got) == want, std::string(key) + " = " + v.dump());
    };
    expect(network ? "network_delay_ms" : "local_delay_ms", r.delay_ms);
    expect("index_batch_limit", r.batch_limit);
    expect("index_scan_limit", r.scan_limit);
  }
}

void check_runtime_status(const std::string& text) {
  const auto j = parsed(text);
  const auto r = coord::parse_runtime_status(text);
  KX_FUZZ_CHECK(r.has_value() == (j && j->is_object()), text);
  if (r) KX_FUZZ_CHECK(*r == *j, text);
}

void check_search_priority(const std::filesystem::path& file, const std::string& text) {
  const auto j = parsed(text);
  const bool active = coord::search_priority_active(file);  // must not throw
  bool expected = false;
  if (j && j->is_object() && j->contains("expires_at") && (*j)["expires_at"].is_number()) {
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const bool pid_ok = !j->contains("pid") || ((*j)["pid"].is_number_integer() &&
                                                ((*j)["pid"] == 0 || live_pid((*j)["pid"])));
    expected = (*j)["expires_at"].get<double>() > now + 5 && pid_ok;
    // Close to now the answer may go either way.
    if (std::abs((*j)["expires_at"].get<double>() - now) <= 5) return;
  }
  KX_FUZZ_CHECK(active == expected, text);
}

void check_run_lock(const std::filesystem::path& file, const std::string& text) {
  const auto j = parsed(text);
  const auto holder = coord::IndexRunLock::current(file);  // must not throw
  const bool readable = j && j->is_object() && (!j->contains("pid") || (*j)["pid"].is_number_integer());
  if (!readable) {
    // A young unreadable lock is held by someone unknown.
    KX_FUZZ_CHECK(holder && holder->owner == "unbekannt" && holder->pid == 0, text);
    return;
  }
  // A holder's start time that differs from the live process's marks a reused id; a record
  // without one holds only while its process is one of this program's (or cannot be told).
  const auto same_start = [&] {
    const long pid = static_cast<long>((*j)["pid"].get<int64_t>());
    if (!j->contains("process_started") || !(*j)["process_started"].is_number_integer()) {
      const auto name = platform::process_program_name(pid);
      return !name || name->rfind("kestrelynx", 0) == 0;
    }
    return platform::process_start(pid) == std::optional<long long>((*j)["process_started"].get<long long>());
  };
  const bool live = j->contains("pid") && live_pid((*j)["pid"]) && same_start();
  KX_FUZZ_CHECK(holder.has_value() == live, text);
  KX_FUZZ_CHECK(std::filesystem::exists(file) == live, text);  // a stale lock is removed
  if (holder) {
    KX_FUZZ_CHECK(static_cast<int64_t>(holder->pid) == (*j)["pid"].get<int64_t>(), text);
    const auto member = [&](const char* key) {
      return j->contains(key) && (*j)[key].is_string() ? (*j)[key].get<std::string>() : std::string();
    };
    KX_FUZZ_CHECK(holder->owner == member("owner") && holder->host == member("host") &&
                      holder->started_at == member("started_at"),
                  text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::filesystem::path file = fuzz::scratch_dir() / "record.json";
  fuzz::write_bytes(file, data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: check_settings(file, text); break;
    case 1: check_runtime_status(text); break;
    case 2: check_search_priority(file, text); break;
    case 3: check_run_lock(file, text); break;
  }
  return 0;
}
