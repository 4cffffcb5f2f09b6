#include "service/service_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <optional>

#include "app/log.h"
#include "app/settings.h"
#include "coord/run_lock.h"
#include "coord/runtime_status.h"
#include "coord/search_priority.h"
#include "index/pdf_index.h"
#include "net/network_paths.h"
#include "net/shares.h"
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

ServiceEnv system_service_env() {
  const auto& rt = app::runtime();
  ServiceEnv env;
  env.paths = rt.paths;
  std::error_code ec;
  env.exe = fs::weakly_canonical(platform::executable_path(), ec);
  env.endpoint = update::endpoint();
  env.wait = [](Event& stop, std::chrono::milliseconds step) { return stop.wait_for(step); };
  env.probe = [](const std::string& root, double timeout, const std::string& user, const std::string& password) {
    return net::probe_index_root(root, timeout, user, password, true);
  };
  env.start_process = platform::start_detached;
#ifdef _WIN32
  env.event_log = [](const std::string& text) { platform::event_log_info(platform::kServiceName, text); };
#else
  // No event log here: the entries go to the log, marked so they can be told apart.
  env.event_log = [](const std::string& text) { log::info("Ereignisprotokoll: {}", text); };
#endif
  env.report = [](const std::string&, int) {};
  return env;
}

KestrelynxService::KestrelynxService(ServiceEnv env) : env_(std::move(env)) {}

void KestrelynxService::status(app::Json fields) {
  coord::write_runtime_status(env_.paths.service_status_path, fields);
}

app::Json KestrelynxService::identity() const {
  return {{"service_version", app::APP_VERSION},
          {"service_build", app::BUILD_REVISION},
          {"service_exe", env_.exe.string()},
          {"service_pid", platform::current_pid()}};
}

static void merge(app::Json& into, const app::Json& more) {
  for (auto& [k, v] : more.items()) into[k] = v;
}

bool KestrelynxService::handle_update_request() {
  const fs::path request = env_.paths.update_service_request_path;
  std::error_code ec;
  if (!fs::is_regular_file(request, ec)) return false;
  try {
    const fs::path updates = env_.paths.data_dir / "updates";
    auto [source, version] =
        update::validate_service_update_request(request, env_.exe, env_.endpoint, updates, env_.exe);
    fs::create_directories(updates);
    const long pid = platform::current_pid();
    fs::path copy = update::make_updater_copy(env_.exe, updates, pid, "Kestrelynx-Service-Updater");
    fs::remove(request);
    log::info("Dienst startet validiertes Update {} ohne UAC: {}", version, source.string());
    status({{"service_state", "stopping"},
            {"state", "updating"},
            {"owner", kOwner},
            {"current_file", "Update " + version + " wird installiert …"}});
    env_.start_process(copy, {"--apply-update", std::to_string(pid), source.string(), env_.exe.string(), "1"}, updates);
    running_ = false;
    index_cancel_.set();
    stop_event_.set();
    return true;
  } catch (const std::exception& e) {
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

bool KestrelynxService::service_priority_wait() {
  std::error_code ec;
  if (fs::exists(env_.paths.update_service_request_path, ec)) {
    index_cancel_.set();
    return false;
  }
  return coord::wait_for_search_priority(env_.paths.search_priority_path, &index_cancel_, [this] {
    status({{"service_state", "running"}, {"state", "paused_search"}, {"owner", kOwner}, {"current_file", kPausedText}});
  });
}

long long KestrelynxService::run_cycle_work(app::Json& settings, bool& settings_ok) {
  settings = app::load_service_settings(env_.paths.settings_path);
  settings_ok = true;
  if (app::setting_text(settings, "index_engine") != "service") return 0;

  coord::IndexRunLock lock(kOwner, env_.paths.index_lock_path);
  if (!lock.acquire()) {
    env_.event_log("Indexlauf übersprungen: Eine andere Indexierung läuft bereits.");
    return 0;
  }
  struct RunEnd {
    KestrelynxService* self;
    coord::IndexRunLock& lock;
    ~RunEnd() {
      self->status({{"service_state", "running"},
                    {"state", "idle"},
                    {"owner", kOwner},
                    {"current_file", ""},
                    {"last_finished_at", timefmt::local_iso_now()}});
      lock.release();
    }
  } run_end{this, lock};

  index::PdfIndex idx(env_.paths.db_path);
  index_cancel_.clear();
  Event gate(true);
  status({{"service_state", "running"},
          {"state", "running"},
          {"owner", kOwner},
          {"current_file", "Startet …"},
          {"checked", 0},
          {"changed", 0},
          {"failed", 0},
          {"started_at", timefmt::local_iso_now()}});
  const std::string user = text::strip(app::setting_text(settings, "service_network_username"));
  const std::string password = net::unprotect_service_secret(app::setting_text(settings, "service_network_password"));
  const double timeout =
      settings.contains("root_probe_timeout_seconds") ? app::setting_number(settings, "root_probe_timeout_seconds") : 2.5;

  for (const auto& entry : settings["index_folders"]) {
    if (!running_ || index_cancel_.is_set()) break;
    coord::wait_for_search_priority(env_.paths.search_priority_path, &index_cancel_, [this] {
      app::Json f = {{"service_state", "running"}, {"state", "paused_search"}, {"owner", kOwner}, {"current_file", kPausedText}};
      merge(f, identity());
      status(f);
    });
    const std::string entry_text = entry.is_string() ? entry.get<std::string>() : entry.dump();
    // Drive mappings exist only on Windows; elsewhere a root is a path of the local
    // file system and keeps its own form.
    const std::string root = platform::is_windows() ? net::mapped_drive_to_unc(entry_text) : entry_text;
    auto [reachable, message] = env_.probe(root, timeout, user, password);
    if (!reachable) {
      log::warning("Index-Ordner offline/Timeout: {} ({})", root, message);
      idx.mark_root_offline(root);
      status({{"service_state", "running"},
              {"state", "running"},
              {"owner", kOwner},
              {"current_file", "Nicht erreichbar: " + root},
              {"failed", 1},
              {"last_error", message.empty() ? "Ordner nicht erreichbar" : message}});
      continue;
    }
    idx.mark_root_online(root);
    const app::RunSettings run = app::run_settings(settings, net::is_network_path(root));
    index::IndexOptions opt;
    opt.delay_ms = run.delay_ms;
    opt.ocr = run.ocr;
    opt.lang = run.lang;
    opt.cancel = &index_cancel_;
    opt.pause = &gate;
    opt.batch_limit = run.batch_limit;
    opt.scan_limit = run.scan_limit;
    opt.fill_substring_index = run.word_parts;
    opt.priority_wait = [this] { return service_priority_wait(); };
    idx.index_folder(
        root,
        [this](long scanned, long, const std::string& msg, double, double, long indexed, long) {
          const bool searching = coord::search_priority_active(env_.paths.search_priority_path);
          app::Json f = {{"service_state", "running"},
                         {"state", searching ? "paused_search" : "running"},
                         {"owner", kOwner},
                         {"current_file", searching ? std::string(kPausedText) : msg},
                         {"checked", scanned},
                         {"changed", indexed}};
          merge(f, identity());
          status(f);
        },
        opt);
  }
  return 0;
}

void KestrelynxService::SvcDoRun() {
  index::lower_process_priority();
  const std::string rule(72, '=');
  const std::string banner =
      fmt::format("Kestrelynx Pro Windows-Dienst gestartet | Version={} | Build={} | EXE={} | PID={} | DB={}",
                  app::APP_VERSION, app::BUILD_REVISION, env_.exe.string(), platform::current_pid(),
                  env_.paths.db_path.string());
  log::info("{}", rule);
  log::info("{}", banner);
  log::info("{}", rule);
  env_.event_log(banner);
  app::Json start = {{"service_state", "running"}, {"state", "idle"}, {"owner", kOwner}};
  merge(start, identity());
  start["database"] = env_.paths.db_path.string();
  status(start);

  while (running_) {
    if (handle_update_request()) return;  // the installer takes over from here
    app::Json settings;
    bool settings_ok = false;
    try {
      run_cycle_work(settings, settings_ok);
    } catch (const std::exception& e) {
      log::write_with_trace("Fehler im Hintergrunddienst", e);
    }
    long long interval = 300;
    try {
      const app::Json& s = settings_ok ? settings : app::service_default_settings();
      interval = app::setting_int(s, "service_interval");
    } catch (...) {
      interval = 300;
    }
    // A year at most: larger values would overflow the wait and make it return at once.
    interval = std::clamp<long long>(interval, 60, 365LL * 86400);
    status({{"service_state", "running"},
            {"next_run_at", timefmt::local_iso(std::chrono::system_clock::now() + std::chrono::seconds(interval))}});
    if (env_.cycle_planned) env_.cycle_planned();

    auto remaining = std::chrono::milliseconds(interval * 1000);
    while (running_ && remaining.count() > 0) {
      std::error_code ec;
      if (fs::exists(env_.paths.service_trigger_path, ec) || fs::exists(env_.paths.update_service_request_path, ec)) {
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

  index_cancel_.set();
  status({{"service_state", "stopped"}, {"state", "idle"}, {"owner", kOwner}, {"current_file", ""}, {"next_run_at", ""}});
  log::info("Windows-Dienst sauber beendet");
  env_.event_log("Kestrelynx Pro Dienst beendet");
  try {
    env_.report("stopped", 0);
  } catch (...) {
  }
}

void KestrelynxService::SvcStop() {
  log::info("Dienst-Stopp angefordert");
  try {
    env_.report("stop_pending", 15000);
  } catch (...) {
  }
  running_ = false;
  index_cancel_.set();
  status({{"service_state", "stopping"}, {"state", "stopping"}, {"owner", kOwner}, {"current_file", "Indexierung wird beendet …"}});
  stop_event_.set();
}

int run_service_command(const std::string& action) {
  platform::ServiceCommandSetup setup;
  setup.identity = {platform::kServiceName, "Kestrelynx Pro Hintergrundindexierung",
                    "Indexiert konfigurierte PDF-Ordner ressourcenschonend im Hintergrund."};
  std::error_code ec;
  setup.exe = fs::weakly_canonical(platform::executable_path(), ec);
  setup.make = [](platform::ServiceReport report) {
    ServiceEnv env = system_service_env();
    env.report = report;
    auto svc = std::make_shared<KestrelynxService>(env);
    return platform::HostedService{[svc] { svc->SvcDoRun(); }, [svc] { svc->SvcStop(); }};
  };
  // SIGTERM and SIGINT take the part of the manager's stop control.
  setup.run_foreground = [] {
    KestrelynxService service(system_service_env());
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
