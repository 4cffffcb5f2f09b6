/*
 * Takes a list of roots through one indexing pass: locks first, then the backend, then root by
 * root, and at the end a closing status and the release of the locks. go() steers; before a root
 * and, through the index options, during one, priority_wait lets a search go first or ends the
 * run. A failure inside the root loop still passes through the closing part, while an unreachable
 * root is only counted.
 */
#include "run/index_run.h"
#include "platform/u8path.h"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>

#include "base/log.h"
#include "coord/runtime_status.h"
#include "coord/search_priority.h"
#include "net/network_paths.h"
#include "index/store.h"
#include "run/index_backend.h"
#include "platform/process.h"
#include "platform/network.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace kx::run {

std::string stored_root(const std::string& root) {
  // Drive mappings exist only on Windows; elsewhere a root keeps its own form.
  return platform::is_windows() ? net::mapped_drive_to_unc(root) : root;
}

namespace {

// Holds the state of a single run. It keeps a reference to the request and hands `this` to
// callbacks, so both must live until go() returns.
class Run {
 public:
  explicit Run(const RunRequest& r) : req_(r) {}

  // Later sources win: the owner first, then `fields`, then the caller's status_fields, which can
  // therefore replace a key the run has just set.
  void status(base::Json fields) {
    base::Json f = {{"owner", req_.owner}};
    for (auto& [k, v] : fields.items()) f[k] = v;
    if (req_.status_fields) {
      const base::Json more = req_.status_fields();
      for (auto& [k, v] : more.items()) f[k] = v;
    }
    coord::write_runtime_status(req_.paths.service_status_path, f);
  }

  // Waits while a search in any process has priority; false when the run must end.
  bool priority_wait() {
    // Setting the cancel turns a request to give way into an ordinary cancellation: the root loop
    // stops and the summary says cancelled and not complete.
    if (req_.stop_requested && req_.stop_requested()) {
      req_.cancel->set();
      return false;
    }
    // Set by the callback below, so the resumption is logged only after an announced pause, not
    // when the call went straight through.
    bool paused = false;
    const bool go_on = coord::wait_for_search_priority(req_.paths.search_priority_path, req_.cancel, [&] {
      paused = true;
      log::info("{}", kPausedText);
      if (req_.reports_search_pause) status({{"state", "paused_search"}, {"current_file", kPausedText}});
    });
    if (paused && go_on) log::info("Indexierung fortgesetzt");
    return go_on;
  }

  void index_root(index::Backend& idx, const std::string& root, size_t n, size_t count, RunSummary& sum) {
    if (req_.reachable) {
      auto [reachable, message] = req_.reachable(root);
      // Returning before index_folder leaves this root unscanned and lets the run go on to the
      // next. It counts as one failure in the status: 2 failed files and 1 unreachable root show
      // as 3.
      if (!reachable) {
        log::warning("Index-Ordner offline/Timeout: {} ({})", root, message);
        idx.mark_root_offline(platform::u8path(root));
        ++sum.unreachable;
        sum.total.complete = false;
        status({{"state", "running"},
                {"current_file", "Nicht erreichbar: " + root},
                {"failed", sum.total.failed + sum.unreachable},
                {"last_error", message.empty() ? "Ordner nicht erreichbar" : message}});
        return;
      }
      idx.mark_root_online(platform::u8path(root));
    }
    const bool network = net::is_network_path(root);
    const base::RunSettings run = base::run_settings(req_.settings ? req_.settings() : base::Settings{}, network);
    index::IndexOptions opt;
    opt.ocr = run.ocr;
    opt.lang = run.lang;
    opt.ocr_places = {req_.paths.base_dir, req_.user_ocr_data ? req_.paths.data_dir : fs::path()};
    opt.cancel = req_.cancel;
    opt.pause = req_.pause;
    opt.batch_limit = run.batch_limit;
    opt.scan_limit = run.scan_limit;
    opt.delay_ms = run.delay_ms;
    opt.index_threads = run.index_threads;
    opt.extract_helper = req_.paths.extract_helper;
    opt.priority_wait = [this] { return priority_wait(); };
    if (team_) opt.lock_held = [lock = team_] { return lock->held(); };
    // Comes last so that the caller's choices override the values set above.
    if (req_.adjust) req_.adjust(root, opt);

    const std::string prefix = req_.number_roots ? fmt::format("Ordner {}/{}: ", n, count) : std::string();
    auto progress = [&](const index::RootProgress& at) {
      Progress p{n,          count,       network, coord::search_priority_active(req_.paths.search_priority_path),
                 at.scanned, at.indexed, at.skipped, at.rate, prefix + at.message};
      // Kept outside the summary because index_folder returns no result when it throws; go() adds
      // these numbers to the totals in the closing status.
      root_checked_ = at.scanned;
      root_changed_ = at.indexed;
      const bool paused = p.searching && req_.reports_search_pause;
      status({{"state", paused ? "paused_search" : "running"},
              {"current_file", paused ? std::string(kPausedText) : p.text},
              {"checked", at.scanned},
              {"changed", at.indexed}});
      if (req_.on_progress) req_.on_progress(p);
    };
    if (req_.on_root_start) req_.on_root_start(root);
    root_checked_ = root_changed_ = 0;
    index::IndexRunResult r = idx.index_folder(platform::u8path(root), progress, opt);
    // Cleared once the result is in hand, or the closing status would count the root twice. After
    // a root with 100 files and a second one that throws at 40, it shows 100 + 40 = 140 checked.
    root_checked_ = root_changed_ = 0;
    sum.total += r;
    if (req_.on_root_done) req_.on_root_done(root, r);
  }

  RunSummary go() {
    RunSummary sum;
    sum.total.complete = true;
    std::shared_ptr<coord::IndexRunLock> lock = req_.lock;
    try {
      // A lock passed in counts as already held and is not acquired again, yet it is released at
      // the end like one taken here.
      if (!lock) {
        lock = std::make_shared<coord::IndexRunLock>(req_.owner, req_.paths.index_lock_path);
        // A refusal returns before a status is written, so the record of the run that holds the
        // lock is left alone.
        if (!lock->acquire()) {
          sum.lock_refused = true;
          return sum;
        }
      }
    } catch (const std::exception& e) {
      fail(sum, "", e);
      return sum;
    } catch (...) {
      fail(sum, "", std::runtime_error("Unbekannter Fehler"));
      return sum;
    }

    // The index the settings name, unless the caller brings one. One that cannot be opened
    // is reported as the run's error once the run has said it started.
    std::shared_ptr<index::Backend> idx = req_.index;
    std::exception_ptr open_error;
    try {
      if (!idx) idx = open_backend(req_.settings ? req_.settings() : base::Settings{}, req_.paths);
    } catch (...) {
      // Rethrown inside the root loop's try, it gets the same closing status, log line and lock
      // release as a failing root.
      open_error = std::current_exception();
    }
    // An index shared by several machines has a run lock of its own, held in it; the local
    // lock keeps this machine's own processes apart as before.
    std::unique_ptr<index::TeamLock> team;
    if (idx) {
      // The local lock is already held here, so both early returns below give it back. A null team
      // lock means there is no shared one to take, and the run goes on with the local lock alone.
      try {
        team = idx->shared_run_lock(req_.owner);
        if (team && !team->acquire()) {
          sum.lock_refused = true;
          // A failure to read the holder leaves team_holder empty and does not turn the refusal
          // into an error.
          try {
            sum.team_holder = idx->shared_lock_holder();
          } catch (...) {
          }
          lock->release();
          return sum;
        }
        team_ = team.get();
      } catch (const std::exception& e) {
        fail(sum, "", e);
        lock->release();
        return sum;
      }
    }

    std::vector<std::string> roots;
    for (const auto& r : req_.roots) roots.push_back(stored_root(r));
    status({{"state", "running"},
            {"current_file", "Startet …"},
            {"checked", 0},
            {"changed", 0},
            {"failed", 0},
            {"started_at", timefmt::local_iso_now()}});
    log::info("Indexlauf gestartet: {}", text::join(roots, ", "));
    // Stays empty until the first root is about to start, which is how fail() tells a failed start
    // from a failed root.
    std::string current;
    try {
      index::lower_process_priority();
      if (open_error) std::rethrow_exception(open_error);
      for (size_t n = 1; n <= roots.size(); ++n) {
        if (req_.cancel->is_set()) break;
        // Between roots too, not only between files: a search that starts now waits for
        // no probe of a slow share.
        if (!priority_wait()) break;
        current = roots[n - 1];
        index_root(*idx, current, n, roots.size(), sum);
      }
    } catch (const std::exception& e) {
      fail(sum, current, e);
    } catch (...) {
      fail(sum, current, std::runtime_error("Unbekannter Fehler"));
    }
    // Read after the loop because the cancel may also be set during a root that returned normally;
    // the run then does not count as complete.
    sum.cancelled = req_.cancel->is_set();
    if (sum.cancelled) sum.total.complete = false;
    base::Json end = {{"state", "idle"},
                      {"current_file", ""},
                      // A root that failed part-way still counts what it had done.
                      {"checked", sum.total.scanned + root_checked_},
                      {"changed", sum.total.indexed + root_changed_},
                      {"failed", sum.total.failed + sum.unreachable},
                      {"last_finished_at", timefmt::local_iso_now()}};
    // Without a failure the key is left out, so this write puts no empty text in place of an
    // unreachable root's message.
    if (sum.failed) end["last_error"] = sum.error;
    status(end);
    const index::IndexRunResult& t = sum.total;
    log::info("Indexlauf fertig: {} neu/geändert, {} unverändert, {} Fehler, {} OCR-Seiten, {} entfernt, {:.1f} s,"
              " {} geprüft, {}{}{}",
              t.indexed, t.skipped, t.failed, t.ocr_pages, t.deleted, t.seconds, t.scanned,
              t.complete ? "vollständig" : "unvollständig",
              sum.unreachable ? fmt::format(", {} nicht erreichbar", sum.unreachable) : std::string(),
              sum.cancelled ? ", abgebrochen" : (sum.failed ? ", mit Fehler beendet" : ""));
    // The order matters: the pointer is dropped before its lock goes, the end is recorded while
    // the shared lock is still held, and the local lock is released last.
    team_ = nullptr;
    if (team) {
      team->record_end(end);
      team->release();
    }
    lock->release();
    return sum;
  }

 private:
  // An exception from on_error is swallowed so that go() can still release the locks and, after
  // the root loop, write the closing status. Without on_error the failure is logged here instead.
  void fail(RunSummary& sum, const std::string& root, const std::exception& e) {
    sum.failed = true;
    sum.error = e.what();
    sum.total.complete = false;
    if (req_.on_error) {
      try {
        req_.on_error(root, e);
      } catch (...) {
      }
    } else {
      log::write_with_trace(root.empty() ? "Indexlauf fehlgeschlagen" : "Indexierung fehlgeschlagen: " + root, e);
    }
  }

  const RunRequest& req_;
  long root_checked_ = 0, root_changed_ = 0;  // progress of the root being indexed
  index::TeamLock* team_ = nullptr;             // the shared index's run lock while held
};

}  // namespace

RunSummary run_indexing(const RunRequest& request) {
  // Named so that it lives until go() has returned; an unnamed temporary would be gone before the
  // run began.
  const platform::FineTimer fine_pauses;
  return Run(request).go();
}

}  // namespace kx::run
