#pragma once
// The main window: builds itself from its parts and wires them to each other.
#include <QMainWindow>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/settings.h"
#include "index/sqlite/pdf_index.h"
#include "net/root_check.h"
#include "ui/shared/dialogs.h"
#include "ui/shared/texts.h"
#include "ui/window/window_context.h"

class QDialog;
class QLabel;
class QTabWidget;

class QCoreApplication;
class QTranslator;

class QPushButton;

namespace kx::ui {

struct UpdateHooks;
class IndexController;
class PreviewPane;
class ResultsView;
class SavedLists;
class SearchPanel;
class StatusCard;

class App : public QMainWindow {
 public:
  // `dialogs` answers every message box; `start_workers` false keeps tests free of
  // the background threads started with the window.
  App(DesktopParts parts, Dialogs& dialogs, bool start_workers = true);
  ~App() override;

  // The parts of the window.
  SearchPanel& search() { return *search_; }
  ResultsView& results() { return *results_; }
  PreviewPane& preview() { return *preview_; }
  SavedLists& lists() { return *lists_; }
  IndexController& indexer() { return *indexer_; }
  StatusCard& card() { return *card_; }
  // What the parts share, with the outside effects tests replace.
  WindowContext& context() { return ctx_; }

  QLabel* status_label() const { return status_label_; }
  QLabel* stats_label() const { return stats_label_; }
  // The first run's offer, shown while no folder is set up: in the status line and in
  // place of the empty list.
  QPushButton* add_folder_button() const { return add_folder_button_; }
  QWidget* first_run_panel() const { return first_run_; }
  QPushButton* first_run_button() const { return first_run_button_; }
  // Asks for a folder, adds it to the index folders and reads it in.
  void add_first_folder();
  QLabel* search_index_label() const { return search_index_label_; }
  QTabWidget* notebook() const { return notebook_; }

  // The GUI thread's settings; settings_changed() hands them to the threads.
  base::Settings& settings() { return ctx_.settings; }
  void settings_changed();
  const std::string& theme() const { return ctx_.theme; }
  const Palette& colors() const { return ctx_.env.colors; }
  const base::Runtime& runtime() const { return ctx_.rt; }
  index::PdfIndex& idx() { return *ctx_.idx; }
  net::RootAvailability& roots() { return *ctx_.roots; }
  std::vector<std::string> index_folders() const { return ctx_.index_folders(); }

  // The actions of the window and its "Mehr" menu.
  void add_favorite();
  void set_theme(const std::string& t);
  void refresh_status();
  void show_more_menu();
  // Writes the rows the table shows: "csv", else a workbook.
  void export_results(const std::string& format);
  QDialog* show_about();
  void open_log();
  // A new live status window over this one.
  QDialog* show_index_status();
  // Per configured root what the index holds and which files it lacks, and why.
  QDialog* show_coverage();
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

  // The guard of every user action; see UiEnv.
  void run_action(const std::function<void()>& fn) noexcept { ctx_.env.run_action(fn); }
  template <typename F>
  auto action(F fn) {
    return ctx_.env.action(std::move(fn));
  }
  // The maker's web site as an HTTPS address ending in "/", from the configuration.
  std::string maker_site() const;
  // Probes every configured root in the background and shows the outcome.
  void start_root_check(const char* thread_name = "startup-root-check", bool then_index = false);
  void update_first_run();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void make_style();
  void build_ui();
  void wire_parts();
  // The check at start: the local word index, or the team index's server.
  void start_search_index_worker();
  void close_protocol();

  WindowContext ctx_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  double root_probe_timeout_ = 2.5;
  bool closed_ = false;
  bool workers_started_ = false;
  std::string shown_backend_;  // the index the window describes
  int check_generation_ = 0;     // a newer check's line wins

  SearchPanel* search_ = nullptr;
  ResultsView* results_ = nullptr;
  PreviewPane* preview_ = nullptr;
  SavedLists* lists_ = nullptr;
  IndexController* indexer_ = nullptr;
  StatusCard* card_ = nullptr;
  QLabel* status_label_ = nullptr;
  QPushButton* add_folder_button_ = nullptr;
  QWidget* first_run_ = nullptr;
  QPushButton* first_run_button_ = nullptr;
  QLabel* stats_label_ = nullptr;
  QLabel* search_index_label_ = nullptr;
  QTabWidget* notebook_ = nullptr;
};

// The desktop mode: splash screen, then the window and its event loop. The parts are
// made once the application object exists.
int run_desktop(int argc, char** argv, const std::function<DesktopParts()>& make_parts);
// Installs Qt's German texts for its own dialogs; null when they are not found.
QTranslator* install_german_qt_texts(QCoreApplication& app);
// Opens a PDF at a page in the user's viewer.
void open_in_viewer(const std::string& path, int page);
// Shows the splash screen and returns when it has closed; false when there is none.
bool show_startup_splash(int duration_ms);
// The installed face that takes the place of Windows' UI font where that is missing: a
// common UI sans-serif face, else the application's default. Needs the application object.
QString ui_font_stand_in();
// The style sheets name Windows' own UI faces; each of `families` the system lacks (Wine,
// Linux) is drawn in ui_font_stand_in() instead of whatever the font matcher makes of an
// unknown name (under Wine without its own fonts, the first installed face, which can be
// a math face too tall for a line edit to show its text).
void stand_in_for_missing_fonts(const QStringList& families);

}  // namespace kx::ui
