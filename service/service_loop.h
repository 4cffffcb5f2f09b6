#pragma once
// The background service: one indexing cycle at start and then one per interval,
// woken early by the trigger file or an update request, yielding to searches,
// never running beside another indexer, publishing every step in the status file.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/config.h"
#include "platform/service_host.h"
#include "update/update_check.h"
#include "util/event.h"

namespace kx::service {

namespace fs = std::filesystem;

inline constexpr const char* kOwner = "Windows-Dienst";

// What the loop uses of the world; tests replace the waiting, the probe and the
// process start so that cycles run in moments.
struct ServiceEnv {
  base::DataPaths paths;
  fs::path exe;  // the running executable, resolved
  update::Endpoint endpoint;
  // Waits on `stop` for at most `step`; true when it was signalled.
  std::function<bool(Event& stop, std::chrono::milliseconds step)> wait;
  std::function<std::pair<bool, std::string>(const std::string& root, double timeout, const std::string& user,
                                             const std::string& password)>
      probe;
  std::function<void(const fs::path&, const std::vector<std::string>&, const fs::path&)> start_process;
  // An information entry for the system's event log.
  std::function<void(platform::EventEntry, const std::string&)> event_log;
  // Status reports to the service manager ("stop_pending", "stopped"), with a wait hint.
  std::function<void(const std::string& state, int wait_hint_ms)> report;
  // Called after each cycle has planned its next run (observers such as tests).
  std::function<void()> cycle_planned;
};

// The environment of the real service process.
ServiceEnv system_service_env(const base::Runtime& rt);

class KestrelynxService {
 public:
  explicit KestrelynxService(ServiceEnv env);
  void SvcDoRun();
  void SvcStop();

 private:
  void status(base::Json fields);
  base::Json identity() const;
  bool handle_update_request();  // true: the installer took over, the service ends
  long long run_cycle_work(base::Json& settings, bool& settings_ok);

  ServiceEnv env_;
  Event stop_event_;
  std::atomic<bool> running_{true};
  Event index_cancel_;
};

// "--service ACTION": 0 done, 1 unknown action or failure, 2 not on Windows (except
// "run", which off Windows runs the loop in the foreground until SIGTERM or SIGINT).
// `desktop_group`: for "install", the group whose members may change the data folder
// (empty: the computer's users).
int run_service_command(const std::string& action, const base::Runtime& rt, const std::string& desktop_group = {});

}  // namespace kx::service
