// Indexing from the window: the run started by "Index aktualisieren" or by the
// folder monitor, its pause and cancel, the messages it posts, and the two watchers.
#include <QProgressBar>
#include <QPushButton>
#include <QLabel>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "coord/runtime_status.h"
#include "coord/search_priority.h"
#include "net/network_paths.h"
#include "run/index_run.h"
#include "ocr/ocr.h"
#include "ui/app.h"
#include "ui/qt_text.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace kx::ui {

namespace {

// The same owner text goes into the run lock and into the run request, so both name the window as
// the one indexing.
constexpr const char* kOwnerGui = "GUI";


// Turns numbers that the worker sent as text back into doubles. Text that is no number gives 0, so
// a bad field shows as 0.0 instead of throwing out of the event handler.
double as_double(const std::string& s) {
  try {
    return std::stod(s);
  } catch (...) {
    return 0;
  }
}

}  // namespace

// ---- shared state ----

base::Settings WindowShared::settings_copy() const {
  // The copy is finished before the lock is released, so a thread can walk through it while the
  // GUI thread stores new settings.
  std::lock_guard lock(m_);
  return settings_;
}

void WindowShared::set_settings(const base::Settings& s) {
  std::lock_guard lock(m_);
  settings_ = s;
}

FolderSnapshot WindowShared::snapshot() const {
  std::lock_guard lock(m_);
  return snapshot_;
}

void WindowShared::set_snapshot(FolderSnapshot snap) {
  std::lock_guard lock(m_);
  snapshot_ = std::move(snap);
}

// Edits to `settings` stay invisible to the threads until this call replaces their copy.
void App::settings_changed() { shared->set_settings(settings); }

// ---- starting, pausing, cancelling ----

void App::start_index() {
  // Covers a second click as well as an "auto" message that waited in the queue while a run was
  // started by hand.
  if (indexing) return;
  const QString title = app_name_;
  // This look only serves to name the holder. Another process can still take the lock afterwards,
  // so acquire() below decides.
  if (auto holder = coord::IndexRunLock::current(rt_.paths.index_lock_path)) {
    const std::string owner = holder->owner.empty() ? "anderer Prozess" : holder->owner;
    dialogs_.info(this, title,
                  q(fmt::format("Es läuft bereits eine Indexierung ({}).\nStart: {}\n\nEin zweiter Lauf wird nicht "
                                "gestartet.",
                                owner, holder->started_at)));
    return;
  }
  std::vector<std::string> run_list;
  try {
    active_index_lock = std::make_shared<coord::IndexRunLock>(kOwnerGui, rt_.paths.index_lock_path);
    if (!active_index_lock->acquire()) {
      dialogs_.info(this, title, "Es läuft bereits eine andere Indexierung. Ein zweiter Lauf wird nicht gestartet.");
      return;
    }
    if (base::setting_bool(settings, "ocr_enabled")) {
      auto missing = ocr::missing_ocr_languages(base::setting_text(settings, "ocr_language"),
                                                {rt_.paths.base_dir, rt_.paths.data_dir});
      if (!missing.empty()) {
        // Given back before the message box, so the lock is not held for as long as the box stays
        // open.
        release_index_lock();
        dialogs_.error(this, title, q("Für OCR fehlen Sprachpakete: " + text::join(missing, ", ")));
        return;
      }
    }
    // Roots not known to be reachable (also those the start-up check has not reached
    // yet) keep their pages searchable as offline.
    for (const auto& root : index_folders()) {
      // An unknown state is an empty optional and fails this test just like false: of three roots
      // with true, false and unknown, only the first is indexed.
      if (roots_->root_state(root) == std::optional<bool>(true))
        run_list.push_back(root);
      else
        idx_->mark_root_offline(root);
    }
  } catch (const std::exception& e) {
    release_index_lock();
    log::write_with_trace("Indexierung konnte nicht gestartet werden", e);
    dialogs_.error(this, title, q(std::string("Die Indexierung konnte nicht gestartet werden:\n") + e.what()));
    return;
  }
  // Also reached when no folder is configured. The status is refreshed because the loop above may
  // just have marked roots offline.
  if (run_list.empty()) {
    release_index_lock();
    refresh_status();
    dialogs_.warning(this, title,
                     "Kein Index-Ordner ist derzeit erreichbar. Vorhandene Treffer bleiben als offline durchsuchbar.");
    return;
  }

  // Both flags outlive a run. A cancel left over from the last one would still be set for the new
  // run, so they are reset before the thread starts.
  index_cancel.clear();
  index_pause.set();
  indexing = true;
  index_button->setEnabled(false);
  pause_button->setText("Pause");
  pause_button->setEnabled(true);
  cancel_button->setEnabled(true);
  progress->setRange(0, 0);  // running back and forth until the run ends

  // The worker gets shared pointers and copies, never `this`, because a detached thread may still
  // run after the window is gone.
  std::thread(&App::index_worker, shared, idx_, rt_.paths, active_index_lock, run_list).detach();
}

void App::toggle_index_pause() {
  if (!indexing) return;
  // A set gate means running. Pausing only closes the gate: `indexing` stays true and the run lock
  // stays held.
  if (index_pause.is_set()) {
    index_pause.clear();
    pause_button->setText("Fortsetzen");
    status_label->setText("Indexierung pausiert");
  } else {
    index_pause.set();
    pause_button->setText("Pause");
  }
}

void App::cancel_index() {
  if (!indexing) return;
  // Cancel is set before the gate opens, so a run that wakes up already finds it. Lock and buttons
  // change only when the worker's closing message arrives.
  index_cancel.set();
  index_pause.set();  // a paused run wakes up and sees the cancel
  status_label->setText("Indexierung wird abgebrochen …");
}

void App::release_index_lock() {
  if (active_index_lock) active_index_lock->release();
}

// ---- the worker ----

void App::index_worker(std::shared_ptr<WindowShared> shared, std::shared_ptr<index::PdfIndex> idx,
                       base::DataPaths paths, std::shared_ptr<coord::IndexRunLock> lock,
                       std::vector<std::string> roots) {
  platform::set_thread_name("index-gui");
  run::RunRequest req;
  req.owner = kOwnerGui;
  req.paths = std::move(paths);
  req.roots = std::move(roots);
  // Handed over as a function, so each call by the run fetches the settings as last published by
  // settings_changed().
  req.settings = [shared] { return shared->settings_copy(); };
  // Raw pointers into the shared block; this function's own `shared` keeps them valid for the
  // whole run.
  req.cancel = &shared->index_cancel;
  req.pause = &shared->index_pause;
  req.lock = std::move(lock);
  req.index = std::move(idx);
  req.number_roots = true;
  // handle_event() reads these fields by position, so their order and number must change in both
  // places together.
  req.on_progress = [shared](const run::Progress& p) {
    shared->events.post({"progress",
                         {std::to_string(p.checked), std::to_string(p.total), p.text, fmt::format("{}", p.eta),
                          fmt::format("{}", p.rate), std::to_string(p.changed), std::to_string(p.skipped),
                          p.network ? "1" : "0"}});
  };
  req.on_error = [shared](const std::string&, const std::exception& e) {
    log::write_with_trace("Indexlauf abgebrochen", e);
    shared->events.post({"error", {e.what()}});
  };
  const run::RunSummary sum = run::run_indexing(req);
  // After a failure the "error" message ends the run in the window, so no "done" follows it.
  if (sum.failed) return;
  const index::IndexRunResult& t = sum.total;
  shared->events.post({"done",
                       {std::to_string(t.indexed), std::to_string(t.skipped), std::to_string(t.failed),
                        std::to_string(t.ocr_pages), std::to_string(t.deleted), fmt::format("{}", t.seconds),
                        std::to_string(t.scanned), t.complete ? "1" : "0", sum.cancelled ? "1" : "0"}});
}

// ---- the messages on the GUI thread ----

void App::index_run_ended() {
  // Undoes what start_index() set up, for "done" and "error" alike. The range of 0 to 100 ends the
  // busy display.
  indexing = false;
  release_index_lock();
  progress->setRange(0, 100);
  progress->setValue(0);
  index_button->setEnabled(true);
  pause_button->setText("Pause");
  pause_button->setEnabled(false);
  cancel_button->setEnabled(false);
}

void App::handle_event(const GuiEvent& e) {
  const auto& f = e.fields;
  // The size check protects the access to f[7]; a shorter message is ignored. With 120 checked, 3
  // changed, a rate of 12.34 and network "0", the line reads "… | lokal | 120 geprüft | 3 geändert
  // | 12.3 Dateien/s".
  if (e.kind == "progress" && f.size() >= 8) {
    const std::string mode = f[7] == "1" ? "Netzlaufwerk" : "lokal";
    status_label->setText(q(fmt::format("{} | {} | {} geprüft | {} geändert | {:.1f} Dateien/s", f[2], mode, f[0],
                                        f[5], as_double(f[4]))));
  } else if (e.kind == "done" && f.size() >= 9) {
    index_run_ended();
    // Cancelled takes precedence over complete: "1" in f[8] gives "Abgebrochen" whatever f[7]
    // says, and "0" in both gives "Teillauf beendet".
    const char* prefix = f[8] == "1" ? "Abgebrochen" : (f[7] == "1" ? "Fertig" : "Teillauf beendet");
    status_label->setText(q(fmt::format("{}: {} geprüft, {} neu/geändert, {} unverändert, {} Fehler, {:.1f}s", prefix,
                                        f[6], f[0], f[1], f[2], as_double(f[5]))));
    refresh_status();
    // The monitor compares against this snapshot. Taking it anew keeps folder changes made up to
    // now from starting another run.
    shared->set_snapshot(fs_snapshot());
  } else if (e.kind == "error") {
    index_run_ended();
    dialogs_.error(this, app_name_, q(f.empty() ? std::string() : f[0]));
  } else if (e.kind == "auto") {
    start_index();
  }
}

// ---- folder monitor and completion watcher ----

FolderSnapshot App::fs_snapshot(const net::RootAvailability& roots, const base::Settings& settings) {
  // Roots that are skipped are absent from the map, so a root going offline also makes two
  // snapshots differ: two entries become one.
  FolderSnapshot snap;
  const bool network_too = base::setting_bool_or(settings, "monitor_network_drives", false);
  if (!settings.contains("index_folders") || !settings["index_folders"].is_array()) return snap;
  for (const auto& f : settings["index_folders"]) {
    if (!f.is_string()) continue;
    const std::string root = f.get<std::string>();
    // Asked before the path is touched, so no time is spent on a share that is not known to be
    // reachable.
    if (roots.root_state(root) != std::optional<bool>(true)) continue;
    if (!network_too && net::is_network_path(root)) continue;
    if (auto stamp = platform::path_stamp(root)) snap[root] = *stamp;
  }
  return snap;
}

// Uses the threads' copy of the settings, as the monitor does, so that the two snapshots can be
// compared.
FolderSnapshot App::fs_snapshot() const { return fs_snapshot(*roots_, shared->settings_copy()); }

bool App::monitor_turn(WindowShared& shared, const net::RootAvailability& roots) {
  const base::Settings s = shared.settings_copy();
  if (base::setting_text_or(s, "index_engine", "gui") != "gui" || !base::setting_bool_or(s, "monitor_enabled", false))
    return false;
  // The stored snapshot stays as it is during a run, so a later turn still compares against it.
  if (shared.indexing) return false;
  FolderSnapshot now = fs_snapshot(roots, s);
  if (now == shared.snapshot()) return false;
  // Stored before posting, so one change posts a single "auto"; the next turn finds both snapshots
  // equal.
  shared.set_snapshot(std::move(now));
  shared.events.post({"auto", {}});
  return true;
}

bool App::completion_check(const std::filesystem::path& status_file, std::optional<platform::PathStamp>& seen_stamp,
                           std::string& seen_finished) {
  // The size joins the time stamp: two writes within one tick of the file system's
  // clock share a time stamp, and the second may be the one that ends a run.
  auto stamp = platform::path_stamp(status_file);
  if (!stamp || stamp == seen_stamp) return false;
  // Remembered before the file is read: a write that comes in between yields a new stamp and is
  // read at the next look, while a record without a usable finish time is not read again until the
  // file changes.
  seen_stamp = stamp;
  const coord::Record r = coord::read_runtime_status(status_file);
  auto it = r.find("last_finished_at");
  if (it == r.end() || !it->is_string()) return false;
  const std::string finished = it->get<std::string>();
  // Other rewrites of the file leave the finish time alone and do not count. Starting from an
  // empty `seen_finished`, the times A, A, B give true, false, true.
  if (finished.empty() || finished == seen_finished) return false;
  seen_finished = finished;
  return true;
}

void App::start_watchers() {
  std::weak_ptr<int> alive = alive_;
  auto sh = shared;
  auto roots = roots_;
  std::thread([sh, roots] {
    platform::set_thread_name("folder-monitor");
    for (;;) {
      // Read anew each turn, so a changed interval applies from the next wait; 60 seconds stand in
      // when reading it throws.
      long long interval = 60;
      try {
        interval = base::setting_int(sh->settings_copy(), "monitor_interval");
      } catch (...) {
      }
      // A year at most: a larger wait would overflow and return at once, over and over.
      if (sh->stop.wait_for(std::chrono::seconds(std::clamp<long long>(interval, 30, 365LL * 86400)))) return;
      monitor_turn(*sh, *roots);
    }
  }).detach();
  const std::filesystem::path status_file = rt_.paths.service_status_path;
  // This thread does not use `this` itself. It only passes it on in a posted function, together
  // with the token that tells whether the window still exists.
  std::thread([this, sh, alive, status_file] {
    platform::set_thread_name("index-completion-watch");
    std::optional<platform::PathStamp> seen_stamp;
    std::string seen_finished;
    while (!sh->stop.wait_for(std::chrono::seconds(1))) {
      if (completion_check(status_file, seen_stamp, seen_finished))
        post_to_gui(alive, [this] {
          refresh_status();
          refresh_service_panel_now();
        });
    }
  }).detach();
}

}  // namespace kx::ui
