#pragma once
// The main window and controller of the desktop program.
#include <QMainWindow>
#include <QPointer>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/config.h"
#include "base/settings.h"
#include "coord/run_lock.h"
#include "index/pdf_index.h"
#include "net/root_check.h"
#include "platform/process.h"
#include "service/service_control.h"
#include "ui/dialogs.h"
#include "ui/texts.h"
#include "util/event.h"

class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace kx::ui {

// A message from a worker thread to the GUI thread: its kind and its fields.
struct GuiEvent {
  std::string kind;  // "progress", "done", "error", "auto"
  std::vector<std::string> fields;
};

// First-in first-out, several producers, one consumer (the GUI thread).
class GuiEventQueue {
 public:
  void post(GuiEvent e);
  std::optional<GuiEvent> take();

 private:
  std::mutex m_;
  std::deque<GuiEvent> q_;
};

struct UpdateHooks;

// Root text to the root folder's own time stamp and size.
using FolderSnapshot = std::map<std::string, platform::PathStamp>;

// What the indexing worker and the watcher threads share with the window. Held by
// shared pointer, so a thread that outlives the window never touches freed memory.
struct WindowShared {
  Event index_cancel;
  Event index_pause{true};  // gate: set while the run may go on
  Event stop;               // set once when the window closes
  std::atomic<bool> indexing{false};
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

class App : public QMainWindow {
 public:
  // `dialogs` answers every message box; `start_workers` false keeps tests free of
  // the background threads started with the window.
  App(const base::Runtime& rt, Dialogs& dialogs, bool start_workers = true);
  ~App() override;

  // Controls and state that other parts and the tests address by name.
  QLineEdit* search_entry = nullptr;
  QPushButton* search_button = nullptr;
  QPushButton* filter_toggle = nullptr;
  QWidget* filter_frame = nullptr;
  QComboBox* ff = nullptr;
  QLineEdit* date_from = nullptr;
  QLineEdit* date_to = nullptr;
  QCheckBox* live = nullptr;
  QCheckBox* word_parts = nullptr;
  QLabel* status_label = nullptr;
  QLabel* stats_label = nullptr;
  QLabel* search_index_label = nullptr;
  QTreeWidget* tree = nullptr;
  QPushButton* prev_search_btn = nullptr;
  QPushButton* next_search_btn = nullptr;
  QLabel* search_page_label = nullptr;
  QLineEdit* search_page_entry = nullptr;
  QPushButton* search_page_go_btn = nullptr;
  QTabWidget* notebook = nullptr;
  QLabel* prev_title = nullptr;
  QLabel* canvas = nullptr;
  QListWidget* history = nullptr;
  QListWidget* favorites = nullptr;
  QProgressBar* progress = nullptr;
  QPushButton* index_button = nullptr;
  QPushButton* pause_button = nullptr;
  QPushButton* cancel_button = nullptr;
  QPushButton* settings_button = nullptr;
  QPushButton* more_button = nullptr;
  QLabel* service_badge_label = nullptr;
  QLabel* service_detail_label = nullptr;
  std::string service_badge = "● Status wird geladen";
  std::string service_detail = "Indexierung: bereit";

  std::shared_ptr<WindowShared> shared = std::make_shared<WindowShared>();
  GuiEventQueue& events = shared->events;
  Event& index_cancel = shared->index_cancel;
  Event& index_pause = shared->index_pause;
  std::atomic<bool>& indexing = shared->indexing;
  std::shared_ptr<coord::IndexRunLock> active_index_lock;
  base::Settings settings;  // the GUI thread's map; settings_changed() hands it to the threads
  std::string theme;
  Palette colors;
  long search_generation = 0;
  bool search_running = false;
  int search_page = 0;
  const int search_page_size = 100;
  bool search_has_more = false;
  bool filters_visible = false;
  std::optional<std::string> sort_col;
  bool sort_rev = false;
  std::vector<index::SearchHit> rows;  // in table order; item data holds the index
  std::vector<index::Favorite> fav_rows;
  std::vector<std::string> handled_events;  // kinds drained by poll, for observers

  // Operations of the window.
  void schedule_search();
  void run_search(bool errors = true, bool keep_page = false);
  void previous_search_page();
  void next_search_page();
  void jump_to_search_page();
  void sort(const std::string& col);
  void preview_selected();
  void open_selected();
  void open_selected_location();
  void copy_selected_path();
  void show_selected_path();
  void add_favorite();
  void refresh_history();
  void use_history();
  void refresh_favorites();
  void open_favorite();
  void remove_selected_favorite();
  void toggle_filters();
  void set_word_parts(bool on);
  // Puts one value into the settings, hands them to the threads and saves them; a
  // failed save is reported. False when it failed.
  bool save_changed_setting(const char* key, const base::Json& value);
  void set_theme(const std::string& t);
  void refresh_filters();
  void refresh_status();
  void poll();
  void show_more_menu();
  void settings_changed();
  // Writes the rows the table shows: "csv", else a workbook.
  void export_results(const std::string& format);
  QDialog* show_about();
  void open_log();
  // A new live status window over this one.
  QDialog* show_index_status();
  // The OCR diagnostics: a message box, and the system status window, which opens
  // once the OCR program has told its version (on a worker, so the window never waits).
  void install_ocr();
  void system_status();
  // Opens the update dialog and starts the check.
  QDialog* check_updates();
  // What the update dialog does to the system; replaceable for tests.
  std::function<UpdateHooks()> update_hooks;

  // Settings and the folders to index, behind the settings password.
  bool authorize();
  void protected_settings();
  QDialog* manage_folders(QWidget* parent = nullptr, bool already_authorized = false);
  static std::string stored_folder_form(const std::string& path);
  std::string folder_line(const std::string& folder) const;

  // Runs one user action. Whatever it throws (a share refusing access, a busy database, a
  // full disk) is logged with its trace and shown in an error box; the window stays open.
  void run_action(const std::function<void()>& fn) noexcept;
  // A slot for a signal that runs `fn` as a user action; the signal's arguments are
  // handed on when `fn` takes them. Errors are caught here, before they reach Qt's own
  // frames, which are not built to pass exceptions on.
  template <typename F>
  auto action(F fn) {
    return [this, fn = std::move(fn)](auto&&... args) -> void {
      run_action([&] {
        if constexpr (std::is_invocable_v<const F&, decltype(args)...>)
          fn(std::forward<decltype(args)>(args)...);
        else
          fn();
      });
    };
  }

  Dialogs& dialogs() { return dialogs_; }
  QString app_title() const { return app_name_; }
  std::weak_ptr<int> alive_token() const { return alive_; }
  std::shared_ptr<index::PdfIndex> index_handle() const { return idx_; }
  // The service state label of the newest settings dialog.
  void set_service_state_label(QPointer<QLabel> label) { service_state_label_ = label; }

  // The status card: refreshed every 3 seconds, and at once after a finished run.
  void refresh_service_panel();
  void refresh_service_panel_now();
  // The service manager as the window reaches it; replaceable for tests.
  service::ServiceControl service_control;
  std::function<bool()> service_registration_matches;
  bool service_task_running = false;  // a settings dialog is adjusting the service
  const std::string& service_status_cache() const { return service_status_cache_; }

  // Indexing from the window.
  void start_index();
  void toggle_index_pause();
  void cancel_index();
  FolderSnapshot fs_snapshot() const;
  static FolderSnapshot fs_snapshot(const net::RootAvailability& roots, const base::Settings& settings);
  // One turn of the folder monitor after its wait: true when it posted "auto".
  static bool monitor_turn(WindowShared& shared, const net::RootAvailability& roots);
  // One look of the completion watcher at the status file: true when a run has
  // finished that it had not seen yet. Reads the record only when the file changed.
  static bool completion_check(const std::filesystem::path& status_file,
                               std::optional<platform::PathStamp>& seen_stamp, std::string& seen_finished);

  // PDF viewer start; replaceable for tests.
  std::function<void(const std::string& path, int page)> open_pdf;
  // Offline state of the root a path lies under, when known.
  std::function<std::optional<bool>(const std::string& path)> root_state_for_path;

  const base::Runtime& runtime() const { return rt_; }
  // The configured window icon, when its file exists.
  void apply_icon(QWidget* window) const;
  // The maker's web site as an HTTPS address ending in "/", from the configuration.
  std::string maker_site() const;
  index::PdfIndex& idx() { return *idx_; }
  net::RootAvailability& roots() { return *roots_; }
  std::vector<std::string> index_folders() const;
  // Probes every configured root in the background and shows the outcome.
  void start_root_check(const char* thread_name = "startup-root-check");
  // Probe used by the root check; replaceable for tests.
  net::ProbeFn root_probe;

  // Runs `fn` on the GUI thread unless the window is gone by then.
  void on_gui(std::function<void()> fn);
  static void post_to_gui(std::weak_ptr<int> alive, std::function<void()> fn);
  // After this, posts are dropped; called before the application object goes.
  static void close_gui_posting();

 protected:
  void closeEvent(QCloseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void make_style();
  void build_ui();
  void apply_search_results(long generation, const std::string& query, std::vector<index::SearchHit> hits,
                            bool has_more, double elapsed, int page);
  void search_failed(long generation, const std::string& error, bool errors);
  void render_preview(const index::SearchHit& row, long request);
  bool row_offline(const index::SearchHit& row) const;
  const index::SearchHit* selected_row() const;
  std::optional<std::pair<index::SearchHit, std::string>> selected_result_path();
  void show_result_context_menu(const QPoint& pos);
  void show_favorite_context_menu(const QPoint& pos);
  void start_search_index_worker();
  void start_watchers();
  void close_protocol();
  void handle_event(const GuiEvent& e);
  void index_run_ended();
  void release_index_lock();
  static void index_worker(std::shared_ptr<WindowShared> shared, std::shared_ptr<index::PdfIndex> idx,
                           base::DataPaths paths, std::shared_ptr<coord::IndexRunLock> lock,
                           std::vector<std::string> roots);

  base::Runtime rt_;
  Dialogs& dialogs_;
  std::shared_ptr<index::PdfIndex> idx_;
  std::shared_ptr<net::RootAvailability> roots_ = std::make_shared<net::RootAvailability>();
  double root_probe_timeout_ = 2.5;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  QTimer* search_after_ = nullptr;
  QTimer* poll_timer_ = nullptr;
  long preview_request_ = 0;
  bool closed_ = false;
  std::string service_status_cache_ = "Systemdienststatus wird ermittelt";
  bool service_query_running_ = false;
  QTimer* service_panel_timer_ = nullptr;
  QPointer<QLabel> service_state_label_;
  QWidget* status_card_ = nullptr;
  void show_service_card(bool full);
  QString app_name_;
};

// The desktop mode: splash screen, then the window and its event loop.
int run_desktop(int argc, char** argv, const base::Runtime& rt);
// Shows the splash screen and returns when it has closed; false when there is none.
bool show_startup_splash(int duration_ms);

}  // namespace kx::ui
