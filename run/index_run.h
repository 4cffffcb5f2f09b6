#pragma once
// One indexing run over a list of roots, as the command line, the service and the
// window start it: roots in their stored form, availability, the run lock, search
// priority, the runtime status file and the summary. Each front end adds only what it
// shows (a progress line, a status label, an event-log entry) through the callbacks.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/config.h"
#include "base/settings.h"
#include "coord/run_lock.h"
#include "index/backend.h"
#include "util/event.h"

namespace kx::run {

namespace fs = std::filesystem;

inline constexpr const char* kPausedText = "Indexierung pausiert · Suche hat Vorrang";

// One progress report of the file being looked at, already in the run's words.
struct Progress {
  size_t root_number = 0;  // 1-based
  size_t root_count = 0;
  bool network = false;
  bool searching = false;  // another process's search has priority right now
  long checked = 0;
  long changed = 0;
  long skipped = 0;
  double rate = 0;
  std::string text;  // with the "Ordner n/m: " prefix when the run numbers its roots
};

struct RunRequest {
  std::string owner;  // "Kommandozeile", "Windows-Dienst", "GUI": shown by the lock and the status
  // Whether OCR language data in the data folder is used. The service, which reads every
  // user's files with its rights, takes only what administrators install.
  bool user_ocr_data = true;
  base::DataPaths paths;
  std::vector<std::string> roots;  // as configured or typed; mapped drives become UNC on Windows
  // The settings a root is indexed with; read again for every root so that a change
  // made in the window during a long run applies to the next root.
  std::function<base::Settings()> settings;
  // Last word on a root's options (the command line's own limits and switches).
  std::function<void(const std::string& root, index::IndexOptions&)> adjust;
  // Reachability of a root, looked at just before it is indexed; empty: every root is.
  // An unreachable root is marked offline, counted as failed, and the run goes on.
  std::function<std::pair<bool, std::string>(const std::string& root)> reachable;
  Event* cancel = nullptr;       // required
  const Event* pause = nullptr;  // gate, may be empty
  // A lock the caller has already taken (the window takes it before it starts its
  // worker, to answer at once). Without one the run takes its own.
  std::shared_ptr<coord::IndexRunLock> lock;
  // Fields every status write carries besides the run's own (the service's identity).
  std::function<base::Json()> status_fields;
  // True when the run must give way at once (an update waiting to be installed).
  std::function<bool()> stop_requested;
  bool number_roots = false;  // "Ordner n/m: " in front of the progress text
  // The service's record says "paused_search" while a search has priority; a run of the
  // window or the command line writes only "running" (the window's card would otherwise
  // speak of a paused service where there is none).
  bool reports_search_pause = false;
  // The index to write; when empty, the one the settings name (run/index_backend.h).
  std::shared_ptr<index::Backend> index;

  std::function<void(const std::string& root)> on_root_start;
  std::function<void(const Progress&)> on_progress;
  std::function<void(const std::string& root, const index::IndexRunResult&)> on_root_done;
  // Called inside the handler of a failure, root empty when the run failed before any
  // root; the run then ends (status and lock as after a finished run).
  std::function<void(const std::string& root, const std::exception&)> on_error;
};

struct RunSummary {
  bool lock_refused = false;  // another run holds the lock; nothing was done
  // Who holds the team index's lock, when that lock refused (another machine's run).
  std::optional<coord::LockRecord> team_holder;
  bool cancelled = false;
  bool failed = false;        // ended by an error (reported through on_error)
  std::string error;
  long unreachable = 0;
  index::IndexRunResult total;  // complete only when every root was indexed to its end
};

// Runs the request to its end and never throws: failures reach `on_error` and the
// summary, and the status file and the lock are left as after every run.
RunSummary run_indexing(const RunRequest& request);

// The stored form of a root: on Windows a mapped drive in its UNC form, so that the
// same files are not indexed twice under two names.
std::string stored_root(const std::string& root);

}  // namespace kx::run
