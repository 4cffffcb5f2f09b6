/*
 * Runs the background service as a loop of cycles: look for an update request, index the
 * configured folders, then wait until the interval is over, a trigger file appears or a stop
 * arrives. SvcDoRun owns the loop, while SvcStop is called from outside it and reaches it through
 * running_, index_cancel_ and stop_event_. Probing, starting processes, waiting and the event log
 * go through ServiceEnv, and run_service_command hosts the same class under the service manager or
 * in the foreground.
 */
#include "service/service_loop.h"
#include "platform/u8path.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <optional>

#include "base/log.h"
#include "base/settings.h"
#include "coord/runtime_status.h"
#include "index/store.h"
#include "net/shares.h"
#include "run/index_run.h"
#include "platform/child.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/service_command.h"
#include "platform/service_manager.h"
#include "platform/signals.h"
#include "update/installer.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace kx::service {

using namespace std::chrono_literals;

ServiceEnv system_service_env(const base::Runtime& rt) {
  ServiceEnv env;
  env.paths = rt.paths;
  std::error_code ec;
  // With an error code this does not throw; a failure leaves the path empty.
  env.exe = fs::weakly_canonical(platform::executable_path(), ec);
  env.endpoint = update::endpoint_for(rt);
  env.wait = [](Event& stop, std::chrono::milliseconds step) { return stop.wait_for(step); };
  env.probe = [](const std::string& root, double timeout, const std::string& user, const std::string& password) {
    return net::probe_index_root(root, timeout, user, password, true);
  };
  env.start_process = platform::start_detached;
#ifdef _WIN32
  env.event_log = [](platform::EventEntry entry, const std::string& text) {
    platform::event_log_info(platform::kServiceName, entry, text);
  };
#else
  // No event log here: the entries go to the log, marked so they can be told apart.
  env.event_log = [](platform::EventEntry, const std::string& text) { log::info("Ereignisprotokoll: {}", text); };
#endif
  // Does nothing by default, so a foreground run needs no manager to report to;
  // run_service_command puts the manager's report in its place for a hosted service.
  env.report = [](const std::string&, int) {};
  return env;
}

KestrelynxService::KestrelynxService(ServiceEnv env) : env_(std::move(env)) {}

void KestrelynxService::status(base::Json fields) {
  coord::write_runtime_status(env_.paths.service_status_path, fields);
}

base::Json KestrelynxService::identity() const {
  return {{"service_version", base::APP_VERSION},
          {"service_build", base::BUILD_REVISION},
          {"service_exe", platform::u8text(env_.exe)},
          {"service_pid", platform::current_pid()}};
}

static void merge(base::Json& into, const base::Json& more) {
  for (auto& [k, v] : more.items()) into[k] = v;
}

// True means the installer was started and SvcDoRun must return. False covers both no request and
// a rejected one, and the service carries on.
bool KestrelynxService::handle_update_request() {
  const fs::path request = env_.paths.update_service_request_path;
  std::error_code ec;
  if (!fs::is_regular_file(request, ec)) return false;
  try {
    const fs::path updates = env_.paths.data_dir / "updates";
    const update::ValidRequest valid =
        update::validate_service_update_request(request, env_.exe, env_.endpoint, updates, env_.exe);
    const long pid = platform::current_pid();
    // The installer and the package it installs wait where the desktop user cannot write.
    const update::Staged staged = update::stage_for_service(valid, env_.exe, pid);
    // Removed only once staging has succeeded, and before the installer starts. If the removal
    // throws, the handler below runs and no installer is started.
    fs::remove(request);
    log::info("Dienst startet validiertes Update {} ohne UAC: {}", valid.version, platform::u8text(valid.source));
    status({{"service_state", "stopping"},
            {"state", "updating"},
            {"owner", kOwner},
            {"current_file", "Update " + valid.version + " wird installiert …"}});
    env_.start_process(staged.installer,
                       update::installer_arguments(pid, staged.package, env_.exe, staged.manifest, staged.signature),
                       staged.installer.parent_path());
    // Reached only when the installer was started. Had start_process thrown, running_ would still
    // be true and the status would go back to idle with the error.
    running_ = false;
    index_cancel_.set();
    stop_event_.set();
    return true;
  } catch (const std::exception& e) {
    // A rejected request has to go as well: the wait in SvcDoRun ends as soon as this file exists,
    // so the same request would be tried again without a pause.
    fs::remove(request, ec);
    log::write_with_trace("Dienst-Update abgelehnt/fehlgeschlagen", e);
    status({{"service_state", "running"},
            {"state", "idle"},
            {"owner", kOwner},
            {"current_file", ""},
            {"last_error", std::string("Update fehlgeschlagen: ") + e.what()}});
    return false;
  }
}

long long KestrelynxService::run_cycle_work(base::Json& settings, bool& settings_ok) {
  settings = base::load_service_settings(env_.paths.settings_path);
  // Set right after loading, so that when a later step throws, SvcDoRun still uses the interval
  // from these settings and not the default one.
  settings_ok = true;
  // With another engine chosen the cycle does no indexing, but the service keeps running and looks
  // at the setting again in the next cycle.
  if (base::setting_text(settings, "index_engine") != "service") return 0;

  const std::string user = text::strip(base::setting_text(settings, "service_network_username"));
  const std::string password = net::unprotect_service_secret(base::setting_text(settings, "service_network_password"));
  const double timeout =
      settings.contains("root_probe_timeout_seconds") ? base::setting_number(settings, "root_probe_timeout_seconds") : 2.5;

  // A run that gave way to an update request leaves this event set. If that request is then
  // rejected, the next run would be cancelled before its first root without this line.
  index_cancel_.clear();
  Event gate(true);
  run::RunRequest req;
  req.owner = kOwner;
  req.user_ocr_data = false;
  req.reports_search_pause = true;
  req.paths = env_.paths;
  // An entry that is not a string is kept as its JSON text, so the number 42 becomes the root
  // "42", which the probe then judges.
  for (const auto& entry : settings["index_folders"])
    req.roots.push_back(entry.is_string() ? entry.get<std::string>() : entry.dump());
  // Hands out the settings loaded for this cycle, so a change made during a service run applies
  // from the next cycle, not from the next root.
  req.settings = [&settings] { return settings; };
  req.reachable = [&](const std::string& root) { return env_.probe(root, timeout, user, password); };
  req.cancel = &index_cancel_;
  req.pause = &gate;
  req.status_fields = [this] {
    base::Json f = {{"service_state", "running"}};
    merge(f, identity());
    return f;
  };
  // A stop that came just before this run cleared the cancel, and an update waiting to
  // be installed, both end the run at its next look.
  req.stop_requested = [this] {
    // After a run ended by a request file, SvcDoRun finds the same file on its first look in the
    // wait, leaves the wait and handles the request at the top of the loop.
    std::error_code ec;
    return !running_ || fs::exists(env_.paths.update_service_request_path, ec);
  };
  req.on_error = [](const std::string&, const std::exception& e) {
    log::write_with_trace("Fehler im Hintergrunddienst", e);
  };
  const run::RunSummary sum = run::run_indexing(req);
  if (sum.lock_refused)
    env_.event_log(platform::EventEntry::RunSkipped, "Indexlauf übersprungen: Eine andere Indexierung läuft bereits.");
  return 0;
}

// Blocks until the service ends. An error in a cycle is logged and followed by the usual wait, so
// one bad cycle does not end the service.
void KestrelynxService::SvcDoRun() {
  index::lower_process_priority();
  const std::string rule(72, '=');
  const std::string banner =
      fmt::format("Kestrelynx Pro Windows-Dienst gestartet | Version={} | Build={} | EXE={} | PID={} | DB={}",
                  base::APP_VERSION, base::BUILD_REVISION, platform::u8text(env_.exe), platform::current_pid(),
                  platform::u8text(env_.paths.db_path));
  log::info("{}", rule);
  log::info("{}", banner);
  log::info("{}", rule);
  env_.event_log(platform::EventEntry::ServiceStarted, banner);
  base::Json start = {{"service_state", "running"}, {"state", "idle"}, {"owner", kOwner}};
  merge(start, identity());
  start["database"] = platform::u8text(env_.paths.db_path);
  status(start);

  while (running_) {
    if (handle_update_request()) return;  // the installer takes over from here
    base::Json settings;
    bool settings_ok = false;
    try {
      run_cycle_work(settings, settings_ok);
    } catch (const std::exception& e) {
      log::write_with_trace("Fehler im Hintergrunddienst", e);
    }
    // Used when the interval cannot be read. What is read is then limited: 10 becomes 60 seconds,
    // and 1000000000 becomes 31536000.
    long long interval = 300;
    try {
      const base::Json& s = settings_ok ? settings : base::service_default_settings();
      interval = base::setting_int(s, "service_interval");
    } catch (...) {
      interval = 300;
    }
    // A year at most: larger values would overflow the wait and make it return at once.
    interval = std::clamp<long long>(interval, 60, 365LL * 86400);
    status({{"service_state", "running"},
            {"next_run_at", timefmt::local_iso(std::chrono::system_clock::now() + std::chrono::seconds(interval))}});
    if (env_.cycle_planned) env_.cycle_planned();

    // Waits in steps of at most 2 seconds, because the files are noticed only by looking: 300
    // seconds are 150 steps, and 61 seconds are 30 full steps and one of 1 second.
    auto remaining = std::chrono::milliseconds(interval * 1000);
    while (running_ && remaining.count() > 0) {
      std::error_code ec;
      if (fs::exists(env_.paths.service_trigger_path, ec) || fs::exists(env_.paths.update_service_request_path, ec)) {
        // Only the trigger is removed; an update request stays for handle_update_request. A
        // trigger written while a run was going on is still there at the first look and starts
        // another cycle at once.
        fs::remove(env_.paths.service_trigger_path, ec);
        break;
      }
      auto step = std::min<std::chrono::milliseconds>(2000ms, remaining);
      if (env_.wait(stop_event_, step)) {
        stop_event_.clear();  // auto-reset
        running_ = false;
        break;
      }
      remaining -= step;
    }
  }

  // Reached by a stop, not by an update, which returns above and leaves the "updating" status
  // standing.
  index_cancel_.set();
  status({{"service_state", "stopped"}, {"state", "idle"}, {"owner", kOwner}, {"current_file", ""}, {"next_run_at", ""}});
  log::info("Windows-Dienst sauber beendet");
  env_.event_log(platform::EventEntry::ServiceEnded, "Kestrelynx Pro Dienst beendet");
  try {
    env_.report("stopped", 0);
  } catch (...) {
  }
}

// Called while SvcDoRun is blocking another thread; it only signals and does not wait for the loop
// to end.
void KestrelynxService::SvcStop() {
  log::info("Dienst-Stopp angefordert");
  try {
    env_.report("stop_pending", 15000);
  } catch (...) {
  }
  // Must come before the cancel: if run_cycle_work clears index_cancel_ just afterwards, its
  // stop_requested still sees running_ as false and ends the run.
  running_ = false;
  index_cancel_.set();
  status({{"service_state", "stopping"}, {"state", "stopping"}, {"owner", kOwner}, {"current_file", "Indexierung wird beendet …"}});
  // Wakes the wait between cycles, which would otherwise notice the stop only at the end of its
  // current step.
  stop_event_.set();
}

int run_service_command(const std::string& action, const base::Runtime& rt, const std::string& desktop_group) {
  platform::ServiceCommandSetup setup;
  setup.data_dir = rt.paths.data_dir;
  setup.desktop_group = desktop_group;
  setup.identity = {platform::kServiceName, "Kestrelynx Pro Hintergrundindexierung",
                    "Indexiert konfigurierte PDF-Ordner ressourcenschonend im Hintergrund.", ""};
  std::error_code ec;
  setup.exe = fs::weakly_canonical(platform::executable_path(), ec);
  setup.make = [rt](platform::ServiceReport report) {
    ServiceEnv env = system_service_env(rt);
    env.report = report;
    // Shared by both functions returned below, so the service lives as long as either of them.
    auto svc = std::make_shared<KestrelynxService>(env);
    return platform::HostedService{[svc] { svc->SvcDoRun(); }, [svc] { svc->SvcStop(); }};
  };
  // SIGTERM and SIGINT take the part of the manager's stop control.
  setup.run_foreground = [&rt] {
    // Declared before the signals and so destroyed after them, because their callback refers to
    // it. The signals in turn are set up before SvcDoRun, so that threads started by a run have
    // them blocked.
    KestrelynxService service(system_service_env(rt));
    platform::StopSignals stop([&] { service.SvcStop(); });
    service.SvcDoRun();
    return 0;
  };
  setup.debug_log = [](const std::string& message, const std::exception& e) {
    log::write_with_trace(log::Level::Debug, message, e);
  };
  return platform::run_service_command(action, setup);
}

}  // namespace kx::service
