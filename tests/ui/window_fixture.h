#pragma once
// The window under test: a real index over fixture PDFs, message boxes answered by
// script, and helpers that work the result table as a user does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QItemSelectionModel>
#include <QTreeView>

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/desktop_parts.h"
#include "app/startup.h"
#include "coord/run_lock.h"
#include "coord/runtime_status.h"
#include "coord/search_priority.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/temp_dir.h"
#include "ui/window/app.h"
#include "ui/window/index_controller.h"
#include "ui/window/preview.h"
#include "ui/window/results_view.h"
#include "ui/window/saved_lists.h"
#include "ui/window/search_panel.h"
#include "ui/window/status_card.h"
#include "ui/dialogs/settings_dialog.h"
#include "ui/dialogs/status_window.h"
#include "ui/dialogs/system_status.h"
#include "ui/dialogs/update_dialog.h"
#include "ui/shared/export.h"
#include "tests/support/https_server.h"
#include "pdf/pdf.h"

using namespace kx;
using kx::testkit::TempDir;
namespace fs = std::filesystem;

// A named namespace: the fixtures must be one type in every test file that uses them.
namespace uitest {

// Answers message boxes by script and remembers them.
class ScriptedDialogs : public ui::Dialogs {
 public:
  std::vector<std::string> shown;
  bool answer = true;
  void info(QWidget*, const QString& t, const QString& x) override { shown.push_back("info|" + s(t) + "|" + s(x)); }
  void warning(QWidget*, const QString& t, const QString& x) override { shown.push_back("warning|" + s(t) + "|" + s(x)); }
  void error(QWidget*, const QString& t, const QString& x) override { shown.push_back("error|" + s(t) + "|" + s(x)); }
  bool ask_yes_no(QWidget*, const QString& t, const QString& x) override {
    shown.push_back("ask|" + s(t) + "|" + s(x));
    return answer;
  }
  // Answers of the file and folder choosers, taken in turn; none left means cancelled.
  std::deque<QString> files;
  QString save_file(QWidget*, const QString& ext, const QString& type, const QString& pattern) override {
    shown.push_back("save|" + s(ext) + "|" + s(type) + "|" + s(pattern));
    return take();
  }
  QString choose_folder(QWidget*, const QString& t) override {
    shown.push_back("folder|" + s(t));
    return take();
  }
  std::deque<std::optional<QString>> texts;  // answers of the text inputs; none left: cancelled
  std::optional<QString> ask_text(QWidget*, const QString& t, const QString& prompt, bool masked) override {
    shown.push_back("text|" + s(t) + "|" + s(prompt) + (masked ? "|masked" : ""));
    if (texts.empty()) return std::nullopt;
    auto a = texts.front();
    texts.pop_front();
    return a;
  }
  int yes_no_cancel = -1;
  int ask_yes_no_cancel(QWidget*, const QString& t, const QString& x) override {
    shown.push_back("ask3|" + s(t) + "|" + s(x));
    return yes_no_cancel;
  }
  QString take() {
    if (files.empty()) return {};
    QString f = files.front();
    files.pop_front();
    return f;
  }
  static std::string s(const QString& q) { return q.toUtf8().toStdString(); }
};

inline std::string str(const QString& q) { return q.toUtf8().toStdString(); }

// The program's start-up with `base` as its folder and data/ inside it.
inline base::Runtime startup_in(const fs::path& base) {
  app::StartupOptions o;
  o.base_dir = base;
  o.data_dir = base / "data";
  return app::run_startup(o);
}

// Indexes a whole folder into the runtime's database, OCR off, no limits.
inline void index_all(const base::Runtime& rt, const fs::path& root) {
  index::PdfIndex idx(rt.paths.db_path);
  index::IndexOptions opt;
  opt.ocr = false;
  opt.batch_limit = 0;
  opt.scan_limit = 0;
  idx.index_folder(root, {}, opt);
}

template <typename Pred>
bool wait_until(Pred pred, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (pred()) return true;
    QTest::qWait(10);
  }
  return pred();
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    docs_ = dir_ / "docs";
    testkit::write_text_pdf(docs_ / "Rechnung März.pdf", {"Rechnung an Müller GmbH für 2024", "Zweite Seite Lieferschein"});
    testkit::write_text_pdf(docs_ / "Archiv/Angebot.pdf", {"Angebot ohne das gesuchte Wort"});
    std::vector<std::string> many(250, "Protokoll Sitzung");
    testkit::write_text_pdf(docs_ / "Protokolle.pdf", many);
    rt_ = startup_in(dir_.path());
    testkit::write_file(rt_.paths.settings_path,
                        "{\"index_folders\": [\"" + docs_.string() + "\"], \"theme\": \"light\"}");
    index_all(rt_, docs_);
    app_ = std::make_unique<ui::App>(app::desktop_parts(rt_), dialogs_, false);
    app_->resize(1450, 850);
    app_->show();
  }
  void TearDown() override { app_.reset(); }

  int rows() const { return app_->results().row_count(); }
  std::string cell(int row, int column) const { return str(app_->results().cell(row, column)); }

  void search(const std::string& q) {
    app_->search().entry->setText(QString::fromStdString(q));
    long before = app_->search().generation;
    app_->search().run(true);
    ASSERT_TRUE(wait_until([&] { return !app_->search().running && app_->search().generation > before; }));
  }

  TempDir dir_;
  fs::path docs_;
  base::Runtime rt_;
  ScriptedDialogs dialogs_;
  std::unique_ptr<ui::App> app_;
};


// Does `open` (which shows a popup menu and runs it) and clicks the menu's entry `entry`,
// as the user does; a menu without that entry is closed and the test fails.
template <typename Open>
void pick_from_popup(const QString& entry, Open open) {
  bool found = false;
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    for (QAction* a : menu->actions())
      if (a->text() == entry) {
        found = true;
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
        return;
      }
    menu->close();
  });
  open();
  EXPECT_TRUE(found) << entry.toStdString();
}

// Opens the context menu of `view` at `pos` and clicks its entry `entry`.
inline void pick_from_context_menu(QAbstractScrollArea* view, QPoint pos, const QString& entry) {
  pick_from_popup(entry, [&] { emit view->customContextMenuRequested(pos); });
}

// Adds a row of the table (in the order shown) to the selection.
inline void select_row(ui::App& app, int row) {
  app.results().view->selectionModel()->select(app.results().proxy->index(row, 0),
                                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

inline QPoint centre_of_row(ui::App& app, int row) {
  return app.results().view->visualRect(app.results().proxy->index(row, 0)).center();
}

// The selected rows in the order shown.
inline std::vector<int> selected_rows(ui::App& app) {
  std::vector<int> out;
  for (const QModelIndex& i : app.results().view->selectionModel()->selectedRows()) out.push_back(i.row());
  std::sort(out.begin(), out.end());
  return out;
}

// Another connection holding the index with an exclusive write lock until it goes.
class ExclusiveHold {
 public:
  explicit ExclusiveHold(const fs::path& db) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 10000);  // the window's own short reads may still be going
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~ExclusiveHold() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};


// A desktop run over new files, slowed down per file so that it can be paused,
// searched beside, cancelled or closed on while it is still going.
class WindowIndexing : public Window {
 protected:
  void SetUp() override {
    Window::SetUp();
    for (int i = 0; i < 6; ++i)
      testkit::write_text_pdf(docs_ / ("Neu " + std::to_string(i) + ".pdf"), {"Neuer Vertrag Nummer " + std::to_string(i)});
    app_->settings()["local_delay_ms"] = 250;
    app_->settings_changed();
    app_->roots().check(app_->index_folders(), 2.0, &app_->idx(), app_->context().root_probe);
  }
  void start_paused() {
    app_->indexer().index_button->click();
    ASSERT_TRUE(app_->indexer().indexing);
    app_->indexer().pause_button->click();
  }
  bool finished() { return wait_until([&] { return !app_->indexer().indexing; }, 30000); }
  std::optional<coord::LockRecord> lock() { return coord::IndexRunLock::current(rt_.paths.index_lock_path); }
};


// A service manager that answers with a fixed state and records the actions.
struct RecordingService {
  platform::ServiceStatus state = platform::ServiceStatus::NotInstalled;
  std::vector<std::string> actions;
  std::mutex m;
  service::ServiceControl control() {
    return {[this] { return state; },
            [this](const std::string& a) {
              std::lock_guard lock(m);
              actions.push_back(a);
            }};
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(m);
    return actions;
  }
};

}  // namespace uitest

using namespace uitest;
