// Indexing from the window: the run started by "Index aktualisieren" or by the
// folder monitor, its pause and cancel, the messages it posts, and the two watchers.
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "coord/runtime_status.h"
#include "coord/search_priority.h"
#include "net/network_paths.h"
#include "platform/u8path.h"
#include "run/index_backend.h"
#include "run/index_run.h"
#include "ocr/ocr.h"
#include "ui/window/index_controller.h"
#include "ui/shared/qt_text.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace kx::ui {

namespace {

constexpr const char* kOwnerGui = "GUI";

}  // namespace

// ---- GUI event queue ----

const char* event_kind(const GuiEvent& e) {
  struct Kind {
    const char* operator()(const run::Progress&) const { return "progress"; }
    const char* operator()(const RunEnded&) const { return "done"; }
    const char* operator()(const RunFailed&) const { return "error"; }
    const char* operator()(const AutoStart&) const { return "auto"; }
  };
  return std::visit(Kind{}, e);
}

void GuiEventQueue::post(GuiEvent e) {
  std::lock_guard lock(m_);
  q_.push_back(std::move(e));
}

std::optional<GuiEvent> GuiEventQueue::take() {
  std::lock_guard lock(m_);
  if (q_.empty()) return std::nullopt;
  GuiEvent e = std::move(q_.front());
  q_.pop_front();
  return e;
}

// ---- shared state ----

base::Settings WindowShared::settings_copy() const {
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

// ---- the controls ----

IndexController::IndexController(WindowContext& ctx, QWidget* parent) : QObject(parent), ctx_(ctx) {
  const UiEnv& env = ctx_.env;
  index_button = new QPushButton("Index aktualisieren", parent);
  index_button->setProperty("role", "secondary");
  pause_button = new QPushButton("Pause", parent);
  cancel_button = new QPushButton("Abbrechen", parent);
  for (QPushButton* b : {pause_button, cancel_button}) b->setEnabled(false);
  connect(index_button, &QPushButton::clicked, this, env.action([this] { start(); }));
  connect(pause_button, &QPushButton::clicked, this, env.action([this] { toggle_pause(); }));
  connect(cancel_button, &QPushButton::clicked, this, env.action([this] { cancel(); }));
  progress = new QProgressBar(parent);
  progress->setTextVisible(false);
  progress->setRange(0, 100);
  progress->setValue(0);
  poll_timer_ = new QTimer(this);
  poll_timer_->setInterval(100);
  connect(poll_timer_, &QTimer::timeout, this, [this] { poll(); });
  poll_timer_->start();
}

// Also when the window goes without being closed.
IndexController::~IndexController() { shared->stop.set(); }

void IndexController::settings_changed() { shared->set_settings(ctx_.settings); }

void IndexController::close() {
  shared->stop.set();
  // A run still going is abandoned with the process; cancelling it lets it end early
  // where the process outlives the window.
  shared->index_cancel.set();
  shared->index_pause.set();
  release_lock();
}

// ---- starting, pausing, cancelling ----

void IndexController::start() {
  if (indexing) return;
  const QString title = ctx_.env.app_name;
  Dialogs& boxes = ctx_.env.boxes();
  QWidget* window = ctx_.env.window;
  const auto& rt = ctx_.rt;
  if (ctx_.index_folders().empty()) {
    boxes.info(window, title,
               "Es ist noch kein Ordner eingerichtet. Mit „Ordner hinzufügen …“ wählen Sie den ersten Ordner, dessen "
               "PDF-Dateien durchsucht werden sollen.");
    return;
  }
  if (auto holder = coord::IndexRunLock::current(rt.paths.index_lock_path)) {
    const std::string owner = holder->owner.empty() ? "anderer Prozess" : holder->owner;
    boxes.info(window, title,
                  q(fmt::format("Es läuft bereits eine Indexierung ({}).\nStart: {}\n\nEin zweiter Lauf wird nicht "
                                "gestartet.",
                                owner, holder->started_at)));
    return;
  }
  std::vector<std::string> run_list;
  try {
    active_lock_ = std::make_shared<coord::IndexRunLock>(kOwnerGui, rt.paths.index_lock_path);
    if (!active_lock_->acquire()) {
      boxes.info(window, title, "Es läuft bereits eine andere Indexierung. Ein zweiter Lauf wird nicht gestartet.");
      return;
    }
    if (base::setting_bool(ctx_.settings, "ocr_enabled")) {
      auto missing = ocr::missing_ocr_languages(base::setting_text(ctx_.settings, "ocr_language"),
                                                {rt.paths.base_dir, rt.paths.data_dir});
      if (!missing.empty()) {
        release_lock();
        boxes.error(window, title, q("Für OCR fehlen Sprachpakete: " + text::join(missing, ", ")));
        return;
      }
    }
    // Roots not known to be reachable (also those the start-up check has not reached
    // yet) keep their pages searchable as offline.
    for (const auto& root : ctx_.index_folders()) {
      if (ctx_.roots->root_state(root) == std::optional<bool>(true))
        run_list.push_back(root);
      else
        ctx_.idx->mark_root_offline(platform::u8path(root));
    }
  } catch (const std::exception& e) {
    release_lock();
    log::write_with_trace("Indexierung konnte nicht gestartet werden", e);
    boxes.error(window, title, q(std::string("Die Indexierung konnte nicht gestartet werden:\n") + e.what()));
    return;
  }
  if (run_list.empty()) {
    release_lock();
    refresh_stats();
    boxes.warning(window, title,
                     "Kein Index-Ordner ist derzeit erreichbar. Vorhandene Treffer bleiben als offline durchsuchbar.");
    return;
  }

  shared->index_cancel.clear();
  shared->index_pause.set();
  indexing = true;
  index_button->setEnabled(false);
  pause_button->setText("Pause");
  pause_button->setEnabled(true);
  cancel_button->setEnabled(true);
  progress->setRange(0, 0);  // running back and forth until the run ends

  ctx_.env.tasks.start("index-gui", [shared = shared, idx = ctx_.idx, paths = rt.paths, lock = active_lock_, run_list] {
    index_worker(shared, idx, paths, lock, run_list);
  });
}

void IndexController::toggle_pause() {
  if (!indexing) return;
  if (shared->index_pause.is_set()) {
    shared->index_pause.clear();
    pause_button->setText("Fortsetzen");
    ctx_.set_status("Indexierung pausiert");
  } else {
    shared->index_pause.set();
    pause_button->setText("Pause");
  }
}

void IndexController::cancel() {
  if (!indexing) return;
  shared->index_cancel.set();
  shared->index_pause.set();  // a paused run wakes up and sees the cancel
  ctx_.set_status("Indexierung wird abgebrochen …");
}

void IndexController::release_lock() {
  if (active_lock_) active_lock_->release();
}

// ---- the worker ----

void IndexController::index_worker(std::shared_ptr<WindowShared> shared, std::shared_ptr<index::PdfIndex> idx,
                                   base::DataPaths paths, std::shared_ptr<coord::IndexRunLock> lock,
                                   std::vector<std::string> roots) {
  run::RunRequest req;
  req.owner = kOwnerGui;
  req.paths = std::move(paths);
  req.roots = std::move(roots);
  req.settings = [shared] { return shared->settings_copy(); };
  req.cancel = &shared->index_cancel;
  req.pause = &shared->index_pause;
  req.lock = std::move(lock);
  // The window's own index is the local file; a team index is opened by the run.
  try {
    if (!run::team_index(shared->settings_copy())) req.index = std::move(idx);
  } catch (const std::exception&) {
    // An unknown backend name: the run reports it.
  }
  req.number_roots = true;
  req.on_progress = [shared](const run::Progress& p) { shared->events.post(p); };
  req.on_error = [](const std::string&, const std::exception& e) { log::write_with_trace("Indexlauf abgebrochen", e); };
  const run::RunSummary sum = run::run_indexing(req);
  // Only now: the run has written its last status and given the lock back, so the window
  // may start the next one.
  if (sum.failed) {
    shared->events.post(RunFailed{sum.error});
    return;
  }
  if (sum.lock_refused) {
    // The window's own lock was free, so the refusal came from another machine's run.
    std::string who = "anderer Rechner";
    if (const auto& h = sum.team_holder) who = fmt::format("{} auf {}, seit {}", h->owner, h->host, h->started_at);
    shared->events.post(
        RunFailed{"Im Team-Index läuft bereits eine Indexierung (" + who + "). Ein zweiter Lauf wird nicht gestartet."});
    return;
  }
  shared->events.post(RunEnded{sum.total, sum.cancelled});
}

// ---- the messages on the GUI thread ----

void IndexController::run_ended() {
  indexing = false;
  release_lock();
  progress->setRange(0, 100);
  progress->setValue(0);
  index_button->setEnabled(true);
  pause_button->setText("Pause");
  pause_button->setEnabled(false);
  cancel_button->setEnabled(false);
}

void IndexController::handle_event(const GuiEvent& e) {
  if (const auto* p = std::get_if<run::Progress>(&e)) {
    ctx_.set_status(q(fmt::format("{} | {} | {} geprüft | {} geändert | {:.1f} Dateien/s", p->text,
                                  p->network ? "Netzlaufwerk" : "lokal", p->checked, p->changed, p->rate)));
  } else if (const auto* end = std::get_if<RunEnded>(&e)) {
    run_ended();
    const index::IndexRunResult& t = end->total;
    const char* prefix = end->cancelled ? "Abgebrochen" : (t.complete ? "Fertig" : "Teillauf beendet");
    std::string line = fmt::format("{}: {} geprüft, {} neu/geändert, {} unverändert, {} Fehler, {:.1f}s", prefix,
                                   t.scanned, t.indexed, t.skipped, t.failed, t.seconds);
    // A run its limits ended says what it left, so that nobody takes the search for complete.
    const bool more = !end->cancelled && !t.complete && t.waiting > 0;
    if (more)
      line += fmt::format(" · {} {} noch; der nächste Lauf macht dort weiter", text::group_thousands(t.waiting),
                          t.waiting == 1 ? "Datei wartet" : "Dateien warten");
    shared->more_waiting = more;
    index_button->setText(more ? "Weiter indexieren" : "Index aktualisieren");
    ctx_.set_status(q(line));
    refresh_stats();
    if (ctx_.index_changed) ctx_.index_changed();
    shared->set_snapshot(fs_snapshot());
  } else if (const auto* failed = std::get_if<RunFailed>(&e)) {
    run_ended();
    ctx_.env.boxes().error(ctx_.env.window, ctx_.env.app_name, q(failed->message));
  } else if (std::holds_alternative<AutoStart>(e)) {
    start();
  }
}

// ---- folder monitor and completion watcher ----

FolderSnapshot IndexController::fs_snapshot(const net::RootAvailability& roots, const base::Settings& settings) {
  FolderSnapshot snap;
  const bool network_too = base::setting_bool_or(settings, "monitor_network_drives", false);
  if (!settings.contains("index_folders") || !settings["index_folders"].is_array()) return snap;
  for (const auto& f : settings["index_folders"]) {
    if (!f.is_string()) continue;
    const std::string root = f.get<std::string>();
    if (roots.root_state(root) != std::optional<bool>(true)) continue;
    if (!network_too && net::is_network_path(root)) continue;
    if (auto stamp = platform::path_stamp(platform::u8path(root))) snap[root] = *stamp;
  }
  return snap;
}

FolderSnapshot IndexController::fs_snapshot() const { return fs_snapshot(*ctx_.roots, shared->settings_copy()); }

bool IndexController::monitor_turn(WindowShared& shared, const net::RootAvailability& roots) {
  const base::Settings s = shared.settings_copy();
  if (base::setting_text_or(s, "index_engine", "gui") != "gui" || !base::setting_bool_or(s, "monitor_enabled", false))
    return false;
  if (shared.indexing) return false;
  FolderSnapshot now = fs_snapshot(roots, s);
  // A run the limits ended goes on after the pause, until every file is reached.
  if (now == shared.snapshot() && !shared.more_waiting) return false;
  shared.set_snapshot(std::move(now));
  shared.events.post(AutoStart{});
  return true;
}

bool IndexController::completion_check(const std::filesystem::path& status_file, std::optional<platform::PathStamp>& seen_stamp,
                           std::string& seen_finished) {
  // The size joins the time stamp: two writes within one tick of the file system's
  // clock share a time stamp, and the second may be the one that ends a run.
  auto stamp = platform::path_stamp(status_file);
  if (!stamp || stamp == seen_stamp) return false;
  seen_stamp = stamp;
  const coord::Record r = coord::read_runtime_status(status_file);
  auto it = r.find("last_finished_at");
  if (it == r.end() || !it->is_string()) return false;
  const std::string finished = it->get<std::string>();
  if (finished.empty() || finished == seen_finished) return false;
  seen_finished = finished;
  return true;
}

void IndexController::start_watchers() {
  const Tasks tasks = ctx_.env.tasks;
  auto sh = shared;
  auto roots = ctx_.roots;
  tasks.start("folder-monitor", [sh, roots] {
    for (;;) {
      long long interval = 60;
      try {
        interval = base::setting_int(sh->settings_copy(), "monitor_interval");
      } catch (...) {
      }
      // A year at most: a larger wait would overflow and return at once, over and over.
      if (sh->stop.wait_for(std::chrono::seconds(std::clamp<long long>(interval, 30, 365LL * 86400)))) return;
      monitor_turn(*sh, *roots);
    }
  });
  const std::filesystem::path status_file = ctx_.rt.paths.service_status_path;
  tasks.start("index-completion-watch", [this, tasks, sh, status_file] {
    std::optional<platform::PathStamp> seen_stamp;
    std::string seen_finished;
    while (!sh->stop.wait_for(std::chrono::seconds(1))) {
      if (completion_check(status_file, seen_stamp, seen_finished))
        tasks.post([this] {
          refresh_stats();
          refresh_card_now();
        });
    }
  });
}

// ---- draining the messages ----

void IndexController::poll() {
  // Handles only what is already queued; a failing message never stops the draining.
  // Of several progress reports in a row only the last is shown: each one rewrites the
  // status file, and a fast run posts far more of them than anyone can read.
  std::optional<GuiEvent> pending_progress;
  auto handle = [this](const GuiEvent& e) {
    try {
      handled_events.push_back(event_kind(e));
      handle_event(e);
    } catch (const std::exception& ex) {
      log::write_with_trace("Nachricht im Fenster nicht verarbeitet", ex);
    } catch (...) {
    }
  };
  while (auto e = events.take()) {
    if (std::holds_alternative<run::Progress>(*e)) {
      pending_progress = std::move(*e);
      continue;
    }
    if (pending_progress) handle(*std::exchange(pending_progress, std::nullopt));
    handle(*e);
  }
  if (pending_progress) handle(*pending_progress);
}

}  // namespace kx::ui
