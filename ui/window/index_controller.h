#pragma once
// Indexing from the window: the run started by "Index aktualisieren" or by the folder
// monitor, its pause and cancel, the messages it posts, and the two watchers.
#include <QObject>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/settings.h"
#include "coord/run_lock.h"
#include "index/sqlite/pdf_index.h"
#include "net/root_check.h"
#include "run/index_run.h"
#include "platform/process.h"
#include "ui/window/window_context.h"
#include "util/event.h"

class QProgressBar;
class QPushButton;
class QTimer;

namespace kx::ui {

// The messages a worker thread sends the GUI thread: where the run stands, how it
// ended, why it could not run, and that the folder monitor wants a run.
struct RunEnded {
  index::IndexRunResult total;
  bool cancelled = false;
};
struct RunFailed {
  std::string message;  // German, shown as it stands
};
struct AutoStart {};
using GuiEvent = std::variant<run::Progress, RunEnded, RunFailed, AutoStart>;
// "progress", "done", "error", "auto": what the window's observers see of a message.
const char* event_kind(const GuiEvent& e);

// First-in first-out, several producers, one consumer (the GUI thread).
class GuiEventQueue {
 public:
  void post(GuiEvent e);
  std::optional<GuiEvent> take();

 private:
  std::mutex m_;
  std::deque<GuiEvent> q_;
};

// Root text to the root folder's own time stamp and size.
using FolderSnapshot = std::map<std::string, platform::PathStamp>;

// What the indexing worker and the watcher threads share with the window. Held by
// shared pointer, so a thread that outlives the window never touches freed memory.
struct WindowShared {
  Event index_cancel;
  Event index_pause{true};  // gate: set while the run may go on
  Event stop;               // set once when the window closes
  std::atomic<bool> indexing{false};
  // The last run ended at its limits with files of the folder still waiting.
  std::atomic<bool> more_waiting{false};
  GuiEventQueue events;

  // The settings as the threads see them, and the last folder snapshot.
  base::Settings settings_copy() const;
  void set_settings(const base::Settings& s);
  FolderSnapshot snapshot() const;
  void set_snapshot(FolderSnapshot snap);

 private:
  mutable std::mutex m_;
  base::Settings settings_;
  FolderSnapshot snapshot_;
};

class IndexController : public QObject {
 public:
  IndexController(WindowContext& ctx, QWidget* parent);
  ~IndexController() override;

  QPushButton* index_button = nullptr;
  QPushButton* pause_button = nullptr;
  QPushButton* cancel_button = nullptr;
  QProgressBar* progress = nullptr;

  std::shared_ptr<WindowShared> shared = std::make_shared<WindowShared>();
  GuiEventQueue& events = shared->events;
  std::atomic<bool>& indexing = shared->indexing;
  std::vector<std::string> handled_events;  // kinds drained by poll, for observers

  void start();
  void toggle_pause();
  void cancel();
  // Hands the window's settings to the threads.
  void settings_changed();
  // Drains the queued messages of the worker and the monitor.
  void poll();
  // The monitor and the completion watcher, until the window closes.
  void start_watchers();
  // At close: the threads are told to stop, a run still going is cancelled and its lock released.
  void close();

  FolderSnapshot fs_snapshot() const;
  static FolderSnapshot fs_snapshot(const net::RootAvailability& roots, const base::Settings& settings);
  // One turn of the folder monitor after its wait: true when it posted "auto".
  static bool monitor_turn(WindowShared& shared, const net::RootAvailability& roots);
  // One look of the completion watcher at the status file: true when a run has
  // finished that it had not seen yet. Reads the record only when the file changed.
  static bool completion_check(const std::filesystem::path& status_file,
                               std::optional<platform::PathStamp>& seen_stamp, std::string& seen_finished);

  // The index statistics and the status card are due for a refresh.
  std::function<void()> refresh_stats;
  std::function<void()> refresh_card_now;

 private:
  void handle_event(const GuiEvent& e);
  void run_ended();
  void release_lock();
  static void index_worker(std::shared_ptr<WindowShared> shared, std::shared_ptr<index::PdfIndex> idx,
                           base::DataPaths paths, std::shared_ptr<coord::IndexRunLock> lock,
                           std::vector<std::string> roots);

  WindowContext& ctx_;
  std::shared_ptr<coord::IndexRunLock> active_lock_;
  QTimer* poll_timer_ = nullptr;
};

}  // namespace kx::ui
