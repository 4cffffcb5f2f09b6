/*
 * Drives the real main window and its dialogs against temporary folders, while message boxes,
 * choosers, the service and the update server are scripted. Tests built on the Window fixture
 * start with three indexed PDFs and a window whose index folders have not been checked yet.
 * Searches, index runs and downloads report back through the event loop, so a test has to wait
 * with wait_until, which keeps that loop turning, before it looks at a result. ScriptedDialogs
 * logs each box and chooser as one line of text, and many checks read the last line of that log.
 */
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
#include <QTreeWidget>

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/startup.h"
#include "coord/run_lock.h"
#include "coord/runtime_status.h"
#include "coord/search_priority.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/temp_dir.h"
#include "ui/app.h"
#include "ui/settings_dialog.h"
#include "ui/status_window.h"
#include "ui/system_status.h"
#include "ui/update_dialog.h"
#include "ui/export.h"
#include "tests/support/https_server.h"
#include "pdf/pdf.h"

using namespace kx;
using kx::testkit::TempDir;
namespace fs = std::filesystem;

namespace {

// Answers message boxes by script and remembers them.
class ScriptedDialogs : public ui::Dialogs {
 public:
  // One entry per call in call order, its parts joined by '|', such as "warning|Kestrelynx
  // Pro|...". Choosers and text prompts are logged too, so the size of the list tells whether a
  // step opened anything at all.
  std::vector<std::string> shown;
  // The reply to yes/no questions. Unlike the queues below it is not used up and stays until a
  // test changes it.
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
    // Logged before an answer is taken, so a cancelled chooser leaves its entry as well.
    shown.push_back("save|" + s(ext) + "|" + s(type) + "|" + s(pattern));
    return take();
  }
  QString choose_folder(QWidget*, const QString& t) override {
    shown.push_back("folder|" + s(t));
    return take();
  }
  std::deque<std::optional<QString>> texts;  // answers of the text inputs; none left: cancelled
  std::optional<QString> ask_text(QWidget*, const QString& t, const QString& prompt, bool masked) override {
    // The suffix lets a test see that a password prompt hides what is typed.
    shown.push_back("text|" + s(t) + "|" + s(prompt) + (masked ? "|masked" : ""));
    // No value means cancelled, which differs from an empty text that was confirmed.
    if (texts.empty()) return std::nullopt;
    auto a = texts.front();
    texts.pop_front();
    return a;
  }
  // The settings dialog test uses -1 for cancel and 0 for no.
  int yes_no_cancel = -1;
  int ask_yes_no_cancel(QWidget*, const QString& t, const QString& x) override {
    shown.push_back("ask3|" + s(t) + "|" + s(x));
    return yes_no_cancel;
  }
  QString take() {
    // An empty name is how a cancelled chooser looks to the window.
    if (files.empty()) return {};
    QString f = files.front();
    files.pop_front();
    return f;
  }
  static std::string s(const QString& q) { return q.toUtf8().toStdString(); }
};

std::string str(const QString& q) { return q.toUtf8().toStdString(); }

// The program's start-up with `base` as its folder and data/ inside it.
base::Runtime startup_in(const fs::path& base) {
  // Both folders are set, so database, settings, log and lock files land below `base` and go away
  // with the test's temporary folder.
  app::StartupOptions o;
  o.base_dir = base;
  o.data_dir = base / "data";
  return app::run_startup(o);
}

// Indexes a whole folder into the runtime's database, OCR off, no limits.
void index_all(const base::Runtime& rt, const fs::path& root) {
  // Opens the index on its own instead of through a window, so it can run before the window exists
  // or beside it.
  index::PdfIndex idx(rt.paths.db_path);
  index::IndexOptions opt;
  opt.ocr = false;
  opt.batch_limit = 0;
  opt.scan_limit = 0;
  idx.index_folder(root, {}, opt);
}

// Looks every 10 ms and lets the event loop run in between. A plain sleep would not do, because
// answers from worker threads are handled in that loop and would not arrive.
template <typename Pred>
bool wait_until(Pred pred, int ms = 10000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (pred()) return true;
    QTest::qWait(10);
  }
  // One last look after the time is up, so a result that came during the final wait still counts.
  return pred();
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    docs_ = dir_ / "docs";
    // The two pages here, one in Archiv and 250 minutes pages add up to the "3 PDFs" and "253
    // Seiten" that several tests expect. A file added here changes those texts.
    testkit::write_text_pdf(docs_ / "Rechnung März.pdf", {"Rechnung an Müller GmbH für 2024", "Zweite Seite Lieferschein"});
    testkit::write_text_pdf(docs_ / "Archiv/Angebot.pdf", {"Angebot ohne das gesuchte Wort"});
    // 250 hits for one word fill two result pages of 100 and leave 50 for a third.
    std::vector<std::string> many(250, "Protokoll Sitzung");
    testkit::write_text_pdf(docs_ / "Protokolle.pdf", many);
    rt_ = startup_in(dir_.path());
    testkit::write_file(rt_.paths.settings_path,
                        "{\"index_folders\": [\"" + docs_.string() + "\"], \"theme\": \"light\"}");
    // The index is filled before the window is built, so its first statistics already show these
    // files.
    index_all(rt_, docs_);
    // The false leaves out the checks at start-up; folders therefore count as not checked until a
    // test has them checked. Tests about those checks pass true.
    app_ = std::make_unique<ui::App>(rt_, dialogs_, false);
    app_->resize(1450, 850);
    app_->show();
  }
  // Runs after a failed assertion too, and ends the window while its folder, settings and scripted
  // dialogs still exist.
  void TearDown() override { app_.reset(); }

  void search(const std::string& q) {
    app_->search_entry->setText(QString::fromStdString(q));
    // Read after the text is set and before the search starts, so the wait below is tied to this
    // search and not to one that ended earlier.
    long before = app_->search_generation;
    app_->run_search(true);
    // Both conditions matter: "not running" alone would also hold if no search had started, and
    // the old rows would then be checked. ASSERT leaves only this helper; the calling test goes on
    // with the failure recorded.
    ASSERT_TRUE(wait_until([&] { return !app_->search_running && app_->search_generation > before; }));
  }

  TempDir dir_;
  fs::path docs_;
  base::Runtime rt_;
  ScriptedDialogs dialogs_;
  // Declared last, so that it would also be destroyed first, before the dialogs and the folder it
  // works with.
  std::unique_ptr<ui::App> app_;
};

}  // namespace

TEST_F(Window, SearchFillsTableStatusPagesAndHistory) {
  EXPECT_EQ(str(app_->windowTitle()), "Kestrelynx Pro 2.10.6");
  EXPECT_EQ(str(app_->search_page_label->text()), "Noch keine Suche");
  EXPECT_EQ(str(app_->stats_label->text()), "3 PDFs | 253 Seiten | 0 Fehler");
  EXPECT_EQ(app_->ff->count(), 2);  // "Alle Ordner" and the configured root

  // The priority file is there while the search runs and gone once its answer is shown.
  app_->search_entry->setText("protokoll");
  app_->run_search(true);
  // Checked before the event loop gets a turn. The answer cannot have been shown yet, however fast
  // the search was.
  EXPECT_TRUE(fs::exists(rt_.paths.search_priority_path));
  ASSERT_TRUE(wait_until([&] { return !app_->search_running; }));
  // One result page holds 100 of the 250 hits.
  EXPECT_EQ(app_->tree->topLevelItemCount(), 100);
  // rfind with start 0 compared to 0 asks whether the text begins with this. The rest of the line
  // after the dot is left open.
  EXPECT_EQ(str(app_->status_label->text()).rfind("Treffer 1–100 für „protokoll“ · ", 0), 0u);
  EXPECT_EQ(str(app_->search_page_label->text()), "Seite 1  •  Treffer 1–100  •  weitere vorhanden");
  EXPECT_TRUE(app_->next_search_btn->isEnabled());
  EXPECT_FALSE(app_->prev_search_btn->isEnabled());
  EXPECT_FALSE(fs::exists(rt_.paths.search_priority_path));

  app_->search_page_entry->setText("3");
  app_->jump_to_search_page();
  ASSERT_TRUE(wait_until([&] { return !app_->search_running; }));
  // Page 3 begins at hit 201 and ends with the last one, 250, so there is a way back but none
  // forward.
  EXPECT_EQ(str(app_->search_page_label->text()), "Seite 3  •  Treffer 201–250  •  Ende");
  EXPECT_FALSE(app_->next_search_btn->isEnabled());
  EXPECT_TRUE(app_->prev_search_btn->isEnabled());

  // Not a number: the window warns and stays on its page.
  app_->search_page_entry->setText("null");
  app_->jump_to_search_page();
  EXPECT_EQ(dialogs_.shown.back(), "warning|Kestrelynx Pro|Bitte eine gültige Seitennummer eingeben.");

  search("rechnung");
  ASSERT_EQ(app_->tree->topLevelItemCount(), 2);  // name matches both pages
  EXPECT_EQ(str(app_->tree->topLevelItem(0)->text(2)), "Rechnung März.pdf");
  // The history has the newest query on top.
  EXPECT_EQ(str(app_->history->item(0)->text()), "rechnung");
  EXPECT_EQ(str(app_->history->item(1)->text()), "protokoll");

  // Sorting by page: descending on the second click.
  app_->sort("page");
  app_->sort("page");
  // Two pages of one file are listed, so a first row with page 2 can only come from descending
  // order.
  EXPECT_EQ(str(app_->tree->topLevelItem(0)->text(3)), "2");
}

TEST_F(Window, WordPartsBoxIsStoredAndSearchesInsideWords) {
  EXPECT_FALSE(app_->word_parts->isChecked());
  // "schein" occurs only inside "Lieferschein" on page 2 of the invoice, so a search for whole
  // words finds nothing.
  search("schein");
  EXPECT_EQ(app_->tree->topLevelItemCount(), 0);

  app_->word_parts->setChecked(true);
  // The fallback is the opposite of the expected value, so a missing key fails the test just like
  // a wrong one.
  EXPECT_TRUE(base::load_settings(rt_.paths.settings_path).value("search_word_parts", false));
  // The next run fills the substring index the box searches.
  index::PdfIndex idx(rt_.paths.db_path);
  index::IndexOptions opt;
  opt.ocr = false;
  // Taken from the stored settings rather than set to true, which tests the way from the box
  // through the file to the run. The PDFs have not changed since the set-up, so the run must also
  // fill the substring index for files it already knows.
  opt.fill_substring_index = base::run_settings(base::load_settings(rt_.paths.settings_path), false).word_parts;
  idx.index_folder(docs_, {}, opt);
  search("schein");
  ASSERT_EQ(app_->tree->topLevelItemCount(), 1);
  EXPECT_EQ(str(app_->tree->topLevelItem(0)->text(2)), "Rechnung März.pdf");
  EXPECT_EQ(str(app_->tree->topLevelItem(0)->text(3)), "2");
  // Opens the filter area and selects the hit, so that both are in the picture saved below.
  app_->toggle_filters();
  app_->tree->topLevelItem(0)->setSelected(true);
  ASSERT_TRUE(wait_until([&] { return app_->prev_title->text().contains("Seite 2"); }));
  fs::create_directories(QDir::currentPath().toStdString() + "/screenshots");
  EXPECT_TRUE(app_->grab().save(QDir::currentPath() + "/screenshots/word-parts.png"));

  app_->word_parts->setChecked(false);
  // Here true is the fallback, so only a stored false passes.
  EXPECT_FALSE(base::load_settings(rt_.paths.settings_path).value("search_word_parts", true));
  search("schein");
  // The substring index is still filled; switching the box off alone brings back the search for
  // whole words.
  EXPECT_EQ(app_->tree->topLevelItemCount(), 0);
}

TEST_F(Window, LiveSearchWaitsForTheLastKeyAndDropsStaleAnswers) {
  // Keys in quick succession (no event loop turn between them): one search for the word.
  const long before = app_->search_generation;
  app_->search_entry->setText("rech");
  app_->search_entry->setText("rechnung");
  EXPECT_EQ(app_->search_generation, before);  // nothing starts before the timer fires
  // Exactly one more than before: a search for "rech" as well would have raised the number by two.
  ASSERT_TRUE(wait_until([&] { return app_->search_generation == before + 1 && !app_->search_running; }));
  // Long enough for a second timer to fire, so that an extra search would show up in the next
  // check.
  QTest::qWait(600);
  EXPECT_EQ(app_->search_generation, before + 1);
  EXPECT_EQ(str(app_->history->item(0)->text()), "rechnung");

  // Live search off: typing starts nothing.
  app_->live->setChecked(false);
  app_->search_entry->setText("protokoll");
  QTest::qWait(600);
  EXPECT_EQ(app_->search_generation, before + 1);
  app_->live->setChecked(true);

  // A search whose query is emptied before its answer arrives shows nothing.
  app_->search_entry->blockSignals(true);
  app_->search_entry->setText("protokoll");
  app_->run_search(true);
  app_->search_entry->setText("  ");
  // The blank query comes while the first search may still be under way. Its answer belongs to an
  // older query and must be dropped, whether it is ready before or after this call.
  app_->run_search(true);
  app_->search_entry->blockSignals(false);
  QTest::qWait(500);
  EXPECT_EQ(app_->tree->topLevelItemCount(), 0);
  EXPECT_EQ(str(app_->status_label->text()), "Bereit");
  // A dropped answer must not enter the history either.
  EXPECT_EQ(app_->history->count(), 1);  // only "rechnung" was shown

  // An invalid date: an error box for Return, silence for the live search; nothing starts.
  app_->date_to->setText("31.02.2024");
  app_->search_entry->setText("rechnung");
  // No event loop turn follows until the last check, so the live timer started by the text above
  // cannot raise the number in between.
  const long gen = app_->search_generation;
  app_->run_search(true);
  EXPECT_EQ(dialogs_.shown.back().rfind("error|Kestrelynx Pro|Ungültiges Datum", 0), 0u);
  app_->run_search(false);
  EXPECT_EQ(app_->search_generation, gen);
}

TEST_F(Window, PreviewFramesHitsAndActionsHonourOfflineRoots) {
  // Both words stand together only on page 1 of the invoice, so the first hit has a known page.
  search("rechnung 2024");
  ASSERT_GE(app_->tree->topLevelItemCount(), 1);
  app_->tree->topLevelItem(0)->setSelected(true);
  ASSERT_TRUE(wait_until([&] { return app_->prev_title->text().startsWith("Rechnung März.pdf – Seite 1"); }));
  QImage shot = app_->canvas->pixmap().toImage();
  ASSERT_FALSE(shot.isNull());
  int red = 0;
  // Looks at every second pixel in both directions, a quarter of the picture. More than 20 red
  // samples therefore stand for roughly 80 red pixels, and a few stray ones do not pass.
  for (int y = 0; y < shot.height(); y += 2)
    for (int x = 0; x < shot.width(); x += 2) {
      QColor c = shot.pixelColor(x, y);
      // Bounds instead of an exact colour, because scaling and smoothing blend the edge of a frame
      // with the paper.
      if (c.red() > 200 && c.green() < 60 && c.blue() < 60) ++red;
    }
  EXPECT_GT(red, 20);  // the words are framed in red

  app_->add_favorite();
  // The same page a second time must not give a second entry.
  app_->add_favorite();
  ASSERT_EQ(app_->favorites->count(), 1);
  EXPECT_EQ(str(app_->favorites->item(0)->text()), "Rechnung März.pdf – Seite 1");
  // No favourite is selected yet, so the window explains that instead of asking to remove one.
  app_->remove_selected_favorite();
  EXPECT_EQ(dialogs_.shown.back(), "info|Kestrelynx Pro|Bitte zuerst einen Favoriten auswählen.");
  app_->favorites->setCurrentRow(0);
  // A "no" to the question has to leave the list as it is.
  dialogs_.answer = false;
  app_->remove_selected_favorite();
  EXPECT_EQ(app_->favorites->count(), 1);
  dialogs_.answer = true;
  app_->remove_selected_favorite();
  EXPECT_EQ(app_->favorites->count(), 0);

  std::vector<std::pair<std::string, int>> opened;
  // Replaces the viewer, so no other program starts and the test sees which path and page would
  // have been opened.
  app_->open_pdf = [&](const std::string& p, int page) { opened.emplace_back(p, page); };
  app_->open_selected();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].second, 1);

  // A root found offline: the row is marked, no preview, no viewer.
  app_->root_state_for_path = [](const std::string&) { return std::optional<bool>(false); };
  // The search comes after the replacement above, because its rows take up the state of their
  // folder.
  search("rechnung");
  EXPECT_EQ(str(app_->tree->topLevelItem(0)->text(0)), "Offline");
  app_->tree->topLevelItem(0)->setSelected(true);
  // Checked without waiting: for an offline file the message appears straight away and no page is
  // rendered.
  EXPECT_EQ(str(app_->prev_title->text()), "Datei derzeit offline – Vorschau nicht verfügbar");
  app_->open_selected();
  // Still the one call from before; the second attempt ended in the warning.
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(dialogs_.shown.back(),
            "warning|Kestrelynx Pro|Diese Datei liegt auf einem in dieser Sitzung nicht erreichbaren Speicherort.");
}

namespace {

// Opens the context menu of `view` at `pos` and clicks its entry `entry`, as the user does.
void pick_from_context_menu(QAbstractScrollArea* view, QPoint pos, const QString& entry) {
  bool found = false;
  // Queued before the menu opens, because the signal below returns only when the menu has closed
  // again. The timer fires in the menu's own event loop, and until then `found` stays alive for
  // the lambda that refers to it.
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    // Without a menu `found` stays false and the expectation at the end reports the missing entry.
    if (!menu) return;
    for (QAction* a : menu->actions())
      if (a->text() == entry) {
        found = true;
        // A real click at the entry's place, so the menu closes and triggers its action as it does
        // for a user.
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
        return;
      }
    // If the entry is missing the menu has to be closed here, or the signal would not return and
    // the test would hang.
    menu->close();
  });
  emit view->customContextMenuRequested(pos);
  EXPECT_TRUE(found) << entry.toStdString();
}

// In coordinates of the viewport, which is where the tests send their clicks and what the context
// menu signal expects.
QPoint centre_of(QTreeWidget* tree, QTreeWidgetItem* item) { return tree->visualItemRect(item).center(); }

// Another connection holding the index with an exclusive write lock until it goes.
class ExclusiveHold {
 public:
  explicit ExclusiveHold(const fs::path& db) {
    // EXPECT rather than ASSERT, since ASSERT returns from its function and cannot be used in a
    // constructor.
    EXPECT_EQ(sqlite3_open(db.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 10000);  // the window's own short reads may still be going
    // EXCLUSIVE takes the lock at once; a plain BEGIN would take none until the first statement
    // needs it.
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~ExclusiveHold() {
    // Nothing was written, so this just gives the lock back.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

TEST_F(Window, FailingActionsShowAnErrorAndTheWindowStays) {
  search("rechnung 2024");
  ASSERT_GE(app_->tree->topLevelItemCount(), 1);
  QTreeWidgetItem* hit = app_->tree->topLevelItem(0);
  // A click instead of setSelected, so the row is selected the way a user does it before opening
  // the menu.
  QTest::mouseClick(app_->tree->viewport(), Qt::LeftButton, {}, centre_of(app_->tree, hit));
  ASSERT_TRUE(hit->isSelected());
  const std::string box = "error|Kestrelynx Pro|Die Aktion konnte nicht ausgeführt werden:\n";
  {
    // The favourite write meets a database busy beyond its 5 s wait.
    ExclusiveHold busy(rt_.paths.db_path);
    // Blocks until the write has given up, so the error box can be checked right after it.
    pick_from_context_menu(app_->tree, centre_of(app_->tree, hit), "Als Favorit speichern");
    ASSERT_FALSE(dialogs_.shown.empty());
    EXPECT_EQ(dialogs_.shown.back().rfind(box, 0), 0u) << dialogs_.shown.back();
    // The list must not show a favourite that was not stored.
    EXPECT_EQ(app_->favorites->count(), 0);
  }
  const std::string log = testkit::read_file(rt_.paths.log_file);
  // Starts at the separator, because the time in front of it changes from run to run.
  const size_t at = log.find(" | ERROR | Aktion im Fenster fehlgeschlagen\n");
  ASSERT_NE(at, std::string::npos) << log;
  // Searched from the entry onwards: a line ending in "):" and then an indented one, so the trace
  // belongs to this error and not to some earlier line.
  EXPECT_NE(log.find("):\n  ", at), std::string::npos);  // the trace follows
  EXPECT_TRUE(app_->isVisible());

  // The same action works again once the database is free, and so does removing.
  pick_from_context_menu(app_->tree, centre_of(app_->tree, hit), "Als Favorit speichern");
  ASSERT_EQ(app_->favorites->count(), 1);
  app_->favorites->setCurrentRow(0);
  QPushButton* remove = nullptr;
  // The button is found by its text, as a user finds it; the test fails below if no button carries
  // that text.
  for (auto* b : app_->findChildren<QPushButton*>())
    if (b->text() == "Aus Favoriten entfernen") remove = b;
  ASSERT_TRUE(remove);
  // Counted beforehand because the next step must add two entries, and the last one alone would
  // not show that the question came first.
  const size_t boxes = dialogs_.shown.size();
  {
    ExclusiveHold busy(rt_.paths.db_path);
    // The favourites' button lies on this tab, which has to be in front for the click.
    app_->notebook->setCurrentIndex(2);
    QTest::mouseClick(remove, Qt::LeftButton);
    ASSERT_EQ(dialogs_.shown.size(), boxes + 2);  // the question, then the error
    EXPECT_EQ(dialogs_.shown.back().rfind(box, 0), 0u) << dialogs_.shown.back();
    // The user agreed to the removal, but the database did not take it, so the entry must still be
    // listed.
    EXPECT_EQ(app_->favorites->count(), 1);
  }
  // With the lock gone the same click succeeds; the failed attempt left nothing behind that blocks
  // it.
  QTest::mouseClick(remove, Qt::LeftButton);
  EXPECT_EQ(app_->favorites->count(), 0);
  EXPECT_TRUE(app_->isVisible());
}

TEST_F(Window, LocationThatCannotBeLookedAtIsReported) {
  // Indexed, then the folder becomes a link to itself: every look at the file fails.
  testkit::write_text_pdf(docs_ / "Schleife/Quittung.pdf", {"Quittung Nummer 7"});
  // The new file is indexed beside the open window, whose next search reads it from the shared
  // database.
  index_all(rt_, docs_);
  search("quittung");
  ASSERT_EQ(app_->tree->topLevelItemCount(), 1);
  fs::remove_all(docs_ / "Schleife");
  // The relative target is looked up beside the link and so leads back to the link itself.
  // Resolving it ends in "too many levels" rather than in "not found".
  fs::create_directory_symlink("Schleife", docs_ / "Schleife");
  QTreeWidgetItem* hit = app_->tree->topLevelItem(0);
  QTest::mouseClick(app_->tree->viewport(), Qt::LeftButton, {}, centre_of(app_->tree, hit));
  pick_from_context_menu(app_->tree, centre_of(app_->tree, hit), "Speicherort öffnen");
  ASSERT_FALSE(dialogs_.shown.empty());
  // The reason is built from the error code, so the test does not depend on how the system words
  // it.
  EXPECT_EQ(dialogs_.shown.back(),
            "error|Kestrelynx Pro|Der Speicherort konnte nicht geöffnet werden:\n" +
                std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
}

TEST_F(Window, SortingKeepsTheSelectedHitForTheRowActions) {
  search("rechnung");
  ASSERT_EQ(app_->tree->topLevelItemCount(), 2);
  // Found by its page number, because the order of the two rows after a search is not what this
  // test is about.
  QTreeWidgetItem* page2 = app_->tree->topLevelItem(0)->text(3) == "2" ? app_->tree->topLevelItem(0)
                                                                          : app_->tree->topLevelItem(1);
  QTest::mouseClick(app_->tree->viewport(), Qt::LeftButton, {}, centre_of(app_->tree, page2));
  ASSERT_EQ(app_->tree->selectedItems().size(), 1);
  std::vector<std::pair<std::string, int>> opened;
  app_->open_pdf = [&](const std::string& p, int page) { opened.emplace_back(p, page); };
  QHeaderView* header = app_->tree->header();
  // The second click on a column reverses it. Sorting by name in between starts the page column
  // afresh, so the last click sorts upwards again.
  for (const int column : {3, 3, 2, 3}) {  // page up, page down, file name, page up
    // Ten pixels into the column, away from its edge, where a click would take hold of the border
    // between two columns.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(column) + 10, header->height() / 2));
    const auto selected = app_->tree->selectedItems();
    ASSERT_EQ(selected.size(), 1) << "column " << column;
    // Whatever row the hit has moved to, the selection must follow the hit and not the row number.
    EXPECT_EQ(str(selected[0]->text(3)), "2");
    EXPECT_EQ(app_->tree->currentItem(), selected[0]);
  }
  EXPECT_EQ(str(app_->tree->topLevelItem(1)->text(3)), "2");  // the last click sorted ascending
  app_->open_selected();
  ASSERT_EQ(opened.size(), 1u);
  // Page 2 stands for the hit selected at the start. An action that went by the old row could open
  // page 1 here.
  EXPECT_EQ(opened[0], std::make_pair((docs_ / "Rechnung März.pdf").string(), 2));
  app_->copy_selected_path();
  EXPECT_EQ(str(QApplication::clipboard()->text()), (docs_ / "Rechnung März.pdf").string());
}

TEST_F(Window, ThemeQueueAndClose) {
  app_->set_theme("dark");
  EXPECT_EQ(dialogs_.shown.back(), "info|Kestrelynx Pro|Das Farbschema wird nach dem Neustart vollständig angewendet.");
  // Stored at once, although the running window keeps its light colours until the next start.
  EXPECT_EQ(base::load_settings(rt_.paths.settings_path)["theme"], "dark");
  EXPECT_EQ(app_->colors.bg, "#F4F6F8");  // the running window keeps its colours

  // Seven events are posted without a turn of the event loop between them, so the single poll
  // below finds them all together. The two pairs of neighbouring progress reports shrink to one
  // each, which leaves five.
  for (const char* k : {"progress", "progress", "auto", "progress", "done", "progress", "progress"})
    app_->events.post({k, {}});
  app_->poll();  // of progress reports in a row, only the last counts
  EXPECT_EQ(app_->handled_events, (std::vector<std::string>{"progress", "auto", "progress", "done", "progress"}));

  // A failed run shows its reason (the run itself leaves the status record idle).
  app_->events.post({"error", {"Datenbank gesperrt"}});
  app_->poll();
  EXPECT_EQ(dialogs_.shown.back(), "error|Kestrelynx Pro|Datenbank gesperrt");
  // After a failed run a new one can be started.
  EXPECT_TRUE(app_->index_button->isEnabled());

  // The filter area starts hidden.
  EXPECT_FALSE(app_->filter_frame->isVisible());
  app_->toggle_filters();
  EXPECT_TRUE(app_->filter_frame->isVisible());
  EXPECT_EQ(str(app_->filter_toggle->text()), "Filter ausblenden");

  // Puts the priority file there by hand, as if a search were still going when the window closes.
  coord::set_search_priority(rt_.paths.search_priority_path, true, 1);
  app_->close();
  EXPECT_FALSE(fs::exists(rt_.paths.search_priority_path));  // withdrawn on close
}

// A desktop run over new files, slowed down per file so that it can be paused,
// searched beside, cancelled or closed on while it is still going.
class WindowIndexing : public Window {
 protected:
  void SetUp() override {
    // Builds the window and the first three files; the new ones below are written after that run
    // and so are still unknown to the index.
    Window::SetUp();
    for (int i = 0; i < 6; ++i)
      testkit::write_text_pdf(docs_ / ("Neu " + std::to_string(i) + ".pdf"), {"Neuer Vertrag Nummer " + std::to_string(i)});
    // A quarter of a second per file keeps the nine files busy for long enough to pause or cancel
    // reliably.
    app_->settings["local_delay_ms"] = 250;
    app_->settings_changed();
    // The window was built without its folder checks, and an index run starts only for folders
    // that were found reachable, so the check is made here.
    app_->roots().check(app_->index_folders(), 2.0, &app_->idx(), app_->root_probe);
  }
  void start_paused() {
    // Start and pause follow each other without an event loop turn, while the run is still at its
    // beginning. ASSERT leaves only this helper if the start was refused.
    app_->index_button->click();
    ASSERT_TRUE(app_->indexing);
    app_->pause_button->click();
  }
  // Longer than usual, because the delay per file adds to the time of the run.
  bool finished() { return wait_until([&] { return !app_->indexing; }, 30000); }
  // Reads the lock file anew at each call, so it shows what another process would see.
  std::optional<coord::LockRecord> lock() { return coord::IndexRunLock::current(rt_.paths.index_lock_path); }
};

TEST_F(WindowIndexing, RunPausesYieldsToSearchAndFinishes) {
  start_paused();
  EXPECT_EQ(str(app_->pause_button->text()), "Fortsetzen");
  EXPECT_EQ(str(app_->status_label->text()), "Indexierung pausiert");
  // A paused run still counts as running: no second start, but it can be cancelled.
  EXPECT_FALSE(app_->index_button->isEnabled());
  EXPECT_TRUE(app_->cancel_button->isEnabled());
  ASSERT_TRUE(lock());
  EXPECT_EQ(lock()->owner, "GUI");
  // The run's worker writes the record as it starts.
  EXPECT_TRUE(wait_until([&] { return coord::read_runtime_status(rt_.paths.service_status_path).value("owner", "") == "GUI"; }));
  // The card is refreshed by hand, after the record is known to be written, so the checks need not
  // wait for a timer.
  app_->refresh_service_panel();
  EXPECT_EQ(app_->service_badge, "● GUI indexiert");
  EXPECT_EQ(str(app_->service_detail_label->text()), app_->service_detail);
  EXPECT_EQ(app_->service_badge_label->property("status").toString(), "yellow");
  search("rechnung");  // a search while paused still answers
  EXPECT_EQ(app_->tree->topLevelItemCount(), 2);

  app_->pause_button->click();
  EXPECT_EQ(str(app_->pause_button->text()), "Pause");
  EXPECT_TRUE(wait_until([&] { return str(app_->status_label->text()).rfind("Ordner 1/1: ", 0) == 0; }));
  EXPECT_NE(str(app_->status_label->text()).find(" | lokal | "), std::string::npos);
  ASSERT_TRUE(finished());
  // Nine files checked are the three of the set-up and the six new ones; the three old ones have
  // not changed. The text is compared up to the last comma only.
  EXPECT_EQ(str(app_->status_label->text()).rfind("Fertig: 9 geprüft, 6 neu/geändert, 3 unverändert, 0 Fehler, ", 0), 0u)
      << str(app_->status_label->text());
  // The lock must be gone with the run, or no later run could start.
  EXPECT_FALSE(lock());
  EXPECT_TRUE(app_->index_button->isEnabled());
  EXPECT_FALSE(app_->pause_button->isEnabled());
  // Six files of one page each on top of 3 files and 253 pages.
  EXPECT_EQ(str(app_->stats_label->text()), "9 PDFs | 259 Seiten | 0 Fehler");
  auto status = coord::read_runtime_status(rt_.paths.service_status_path);
  EXPECT_EQ(status["state"], "idle");
  EXPECT_EQ(status["changed"], 6);
  EXPECT_FALSE(status["last_finished_at"].get<std::string>().empty());
  search("vertrag");
  EXPECT_EQ(app_->tree->topLevelItemCount(), 6);
}

TEST_F(WindowIndexing, CancelWhilePausedAndCloseDuringARun) {
  start_paused();
  app_->cancel_button->click();
  EXPECT_EQ(str(app_->status_label->text()), "Indexierung wird abgebrochen …");
  // A paused run has to notice the cancel by itself. If it went on waiting for the pause to end,
  // this would run into its 30 seconds.
  ASSERT_TRUE(finished());
  EXPECT_EQ(str(app_->status_label->text()).rfind("Abgebrochen: ", 0), 0u) << str(app_->status_label->text());
  EXPECT_FALSE(lock());

  // Closing during a run releases this window's lock and saves the settings.
  start_paused();
  ASSERT_TRUE(lock());
  // Changed in memory alone, without settings_changed, so a 7 in the file can only have been
  // written by closing.
  app_->settings["local_delay_ms"] = 7;
  app_->close();
  // Checked straight after close, without waiting for the run to end.
  EXPECT_FALSE(lock());
  EXPECT_EQ(base::load_settings(rt_.paths.settings_path)["local_delay_ms"], 7);
}

TEST_F(WindowIndexing, ScanLimitEndsAPartialRun) {
  // Two of nine files: the run stops at the limit and has to call itself a partial one, not
  // finished.
  app_->settings["index_scan_limit"] = 2;
  app_->settings["local_delay_ms"] = 0;
  app_->settings_changed();
  app_->index_button->click();
  ASSERT_TRUE(finished());
  EXPECT_EQ(str(app_->status_label->text()).rfind("Teillauf beendet: 2 geprüft, ", 0), 0u) << str(app_->status_label->text());
}

TEST_F(WindowIndexing, StartsThatAreRefused) {
  // Another run holds the lock: nothing starts, the holder is named.
  {
    coord::IndexRunLock service("Windows-Dienst", rt_.paths.index_lock_path);
    // The lock is held by this test under the service's name, which is the name the box must show.
    ASSERT_TRUE(service.acquire());
    app_->start_index();
    EXPECT_FALSE(app_->indexing);
    const std::string box = dialogs_.shown.back();
    // Only the century of the start time is compared, since the lock was taken just now.
    EXPECT_EQ(box.rfind("info|Kestrelynx Pro|Es läuft bereits eine Indexierung (Windows-Dienst).\nStart: 20", 0), 0u) << box;
    EXPECT_NE(box.find("\n\nEin zweiter Lauf wird nicht gestartet."), std::string::npos);
  }
  // A lock left by a process that is gone does not block.
  testkit::write_file(rt_.paths.index_lock_path,
                      "{\"owner\": \"GUI\", \"pid\": 999999999, \"host\": \"x\", \"started_at\": \"2026-01-01T00:00:00\"}");
  // The message about the missing language also shows that the old lock was passed over; had it
  // counted, the box would name its owner instead. Of "deu+xyz" only xyz is reported.
  app_->settings["ocr_language"] = "deu+xyz";  // but language data that is missing does
  app_->settings_changed();
  app_->start_index();
  EXPECT_FALSE(app_->indexing);
  EXPECT_EQ(dialogs_.shown.back(), "error|Kestrelynx Pro|Für OCR fehlen Sprachpakete: xyz");
  // A refused start must not leave a lock behind.
  EXPECT_FALSE(lock());

  // No root reachable: the roots are marked offline, their pages stay searchable.
  app_->settings["ocr_language"] = "deu";
  app_->settings["index_folders"] = {docs_.string(), (dir_ / "fehlt").string()};
  // The first folder does exist. What makes both count as unreachable is the reset, which drops
  // the check made in the set-up.
  app_->roots().reset(app_->index_folders());
  app_->start_index();
  EXPECT_FALSE(app_->indexing);
  EXPECT_EQ(dialogs_.shown.back(),
            "warning|Kestrelynx Pro|Kein Index-Ordner ist derzeit erreichbar. Vorhandene Treffer bleiben als offline "
            "durchsuchbar.");
  EXPECT_FALSE(lock());
  // Asks the index itself and not the table, so the offline mark is known to be stored with the
  // hits.
  auto [hits, more] = app_->idx().search("rechnung");
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].availability, "offline");

  // Second root offline: the run covers the first alone.
  app_->settings["local_delay_ms"] = 0;
  app_->settings_changed();
  // Now the folders are really looked at: the first is found, the second does not exist.
  app_->roots().check(app_->index_folders(), 1.0, &app_->idx(), app_->root_probe);
  app_->start_index();
  ASSERT_TRUE(finished());
  // The six new files are still new here, so none of the refused starts above indexed anything.
  EXPECT_EQ(str(app_->status_label->text()).rfind("Fertig: 9 geprüft, 6 neu/geändert", 0), 0u) << str(app_->status_label->text());
}

TEST_F(WindowIndexing, MonitorSeesOnlyTheRootFolderItself) {
  auto& shared = *app_->shared;
  app_->settings["monitor_enabled"] = true;
  app_->settings_changed();
  // The first snapshot is the state that later turns compare with; nothing has changed since, so
  // the turn after it reports nothing.
  shared.set_snapshot(app_->fs_snapshot());
  EXPECT_FALSE(ui::App::monitor_turn(shared, app_->roots()));

  // Adding a file changes the time stamp of the folder directly around it, here Archiv, and not
  // that of the watched root.
  testkit::write_text_pdf(docs_ / "Archiv/Tiefer.pdf", {"nur im Unterordner"});
  EXPECT_FALSE(ui::App::monitor_turn(shared, app_->roots()));

  app_->settings["index_engine"] = "service";
  app_->settings_changed();
  testkit::write_text_pdf(docs_ / "Direkt.pdf", {"direkt im Ordner"});
  // The change to the root is left alone as long as the service is the engine. It is not used up
  // either, since the same file is reported once the engine is "gui" again.
  EXPECT_FALSE(ui::App::monitor_turn(shared, app_->roots()));  // the service indexes

  app_->settings["index_engine"] = "gui";
  app_->settings_changed();
  EXPECT_TRUE(ui::App::monitor_turn(shared, app_->roots()));
  EXPECT_FALSE(ui::App::monitor_turn(shared, app_->roots()));  // the same change once
  // monitor_turn only reports the change. The run starts when the event loop handles the "auto"
  // event, which is why this waits.
  ASSERT_TRUE(wait_until([&] { return app_->indexing.load(); }));  // "auto" starts a run
  ASSERT_TRUE(finished());
  // One change, one automatic run, although monitor_turn was called twice after it.
  EXPECT_EQ(std::count(app_->handled_events.begin(), app_->handled_events.end(), "auto"), 1);
}

TEST_F(Window, StatusCardFollowsTheServiceState) {
  // The card of a window that indexes by itself.
  EXPECT_EQ(app_->service_badge, "● Lokaler GUI-Modus");
  app_->settings["index_engine"] = "service";
  // The card shows the answer of the previous query: off Windows there is no service.
  ASSERT_TRUE(wait_until([&] { return app_->service_status_cache() != "Systemdienststatus wird ermittelt"; }));
  EXPECT_EQ(app_->service_status_cache(), "Systemdienst: nur unter Windows verfügbar");
  app_->refresh_service_panel();
  EXPECT_EQ(app_->service_badge, "● Dienst gestoppt");
  // The line below the badge says what to do, since no service has ever reported a run here.
  EXPECT_EQ(app_->service_detail, "In Einstellungen aktivieren oder starten");
  EXPECT_EQ(app_->service_badge_label->property("status").toString(), "red");

  // A finished service run of another version: at once the short form, then the warning.
  coord::write_runtime_status(rt_.paths.service_status_path, {{"state", "idle"},
                                                              {"last_finished_at", "2026-12-15T09:30:00"},
                                                              {"service_version", "2.9.0"},
                                                              {"service_pid", 4242},
                                                              {"service_exe", "/opt/alt/kestrelynx-pro"}});
  // The quick refresh shows the time of the last run; the comparison of versions comes with the
  // full refresh after it.
  app_->refresh_service_panel_now();
  EXPECT_EQ(app_->service_detail, "Letzter Lauf: 2026-12-15 09:30:00");
  app_->refresh_service_panel();
  // The record names 2.9.0 and the program is 2.10.6. This outranks the time of the last run, and
  // the detail line names the process and path to look for.
  EXPECT_EQ(app_->service_badge, "⚠ Dienst 2.9.0 · App 2.10.6");
  EXPECT_EQ(app_->service_detail, "Falsche Dienstversion · PID 4242 · /opt/alt/kestrelynx-pro");
}

TEST_F(Window, ExportWritesTheShownRowsAsShown) {
  // With an empty table the message is the last entry, so no file chooser was opened after it.
  app_->export_results("csv");
  EXPECT_EQ(dialogs_.shown.back(), "info|Kestrelynx Pro|Keine Treffer vorhanden.");  // and no file dialog

  // A semicolon and quotation marks inside the text: both have a meaning in the CSV file and need
  // quoting.
  testkit::write_text_pdf(docs_ / "Zitat.pdf", {"Rechnung; Betrag \"netto\" bezahlt"});
  index_all(rt_, docs_);
  search("rechnung");
  // Two pages of the invoice file and the new one.
  ASSERT_EQ(app_->tree->topLevelItemCount(), 3);
  // Sorted twice to put the new file on top; the export has to follow the order on the screen, not
  // that of the search.
  app_->sort("file");
  app_->sort("file");  // descending: Zitat.pdf first

  const fs::path csv = dir_ / "treffer.csv";
  // No answer is queued for the chooser, which counts as cancelled.
  app_->export_results("csv");  // cancelled: nothing written
  EXPECT_EQ(dialogs_.shown.back(), "save|.csv|CSV|*.csv");
  EXPECT_FALSE(fs::exists(csv));
  dialogs_.files = {QString::fromStdString(csv.string())};
  app_->export_results("csv");
  const std::string text = testkit::read_file(csv);
  std::vector<std::string> lines;
  // Splits at CR LF. Text after the last CR LF would be lost here, which the comparison of sizes
  // below brings to light.
  for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(text.substr(at, end - at));
  // The heading and the three rows shown.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(text.size(), [&] { size_t n = 0; for (auto& l : lines) n += l.size() + 2; return n; }());  // CR LF ends all
  // The three bytes in front are the UTF-8 byte order mark, by which spreadsheets recognise the
  // encoding of the umlauts.
  EXPECT_EQ(lines[0], "\xEF\xBB\xBFStatus;Geändert;Dateiname;Seite;Pfad;Fundstelle");
  // Cells a spreadsheet would run as formulas are written as text; a lone "-" is a page.
  EXPECT_EQ(ui::csv_text({{"=SUMME(A1)", "-", "-5", "+x", "@a", "ok", "=a;b"}}),
            "\xEF\xBB\xBF'=SUMME(A1);-;'-5;'+x;'@a;ok;\"'=a;b\"\r\n");
  EXPECT_NE(lines[1].find(";Zitat.pdf;1;"), std::string::npos) << lines[1];
  // The found word stands in brackets. The cell is quoted because of the semicolon, and each
  // quotation mark inside it is doubled.
  EXPECT_NE(lines[1].find(";\"[Rechnung]; Betrag \"\"netto\"\" bezahlt\""), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].rfind("Online;", 0), 0u);
  EXPECT_NE(lines[2].find(";Rechnung März.pdf;"), std::string::npos);

  const fs::path xlsx = dir_ / "treffer.xlsx";
  dialogs_.files = {QString::fromStdString(xlsx.string())};
  app_->export_results("xlsx");
  EXPECT_EQ(dialogs_.shown.back(), "save|.xlsx|Excel|*.xlsx");
  // An xlsx file is a ZIP archive, and those begin with the letters PK.
  EXPECT_EQ(testkit::read_file(xlsx).substr(0, 2), "PK");

  // A target that cannot be written is reported, not silently dropped.
  dialogs_.files = {QString::fromStdString((dir_ / "fehlt" / "x.csv").string())};
  // The folder "fehlt" does not exist, so the file cannot be created.
  app_->export_results("csv");
  EXPECT_EQ(dialogs_.shown.back().rfind("error|Kestrelynx Pro|Export fehlgeschlagen:\n", 0), 0u);
}

TEST_F(Window, AboutDialogPicturesAndPlace) {
  app_->move(100, 50);
  QDialog* about = app_->show_about();
  EXPECT_EQ(str(about->windowTitle()), "Über Kestrelynx Pro");
  EXPECT_EQ(about->size(), QSize(760, 850));
  // Centred across the window, (1450 - 760) / 2 = 345 pixels from its left edge. Window and dialog
  // are both 850 high, so centring leaves no distance at the top.
  EXPECT_EQ(about->pos() - app_->pos(), QPoint((1450 - 760) / 2, 0));
  auto* splash = about->findChild<QLabel*>("splash.png");
  auto* logo = about->findChild<QLabel*>("halvorylogo.png");
  ASSERT_TRUE(splash && logo);
  const QImage original(QString::fromStdString(base::resource_path("splash.png").string()));
  // The picture is fitted into 680 by 360.
  EXPECT_TRUE(splash->pixmap().width() <= 680 && splash->pixmap().height() <= 360);
  // The proportions must survive the scaling; the tolerance covers the rounding to whole pixels.
  EXPECT_NEAR(double(splash->pixmap().width()) / splash->pixmap().height(), double(original.width()) / original.height(), 0.02);
  EXPECT_EQ(logo->pixmap().size(),
            QImage(QString::fromStdString(base::resource_path("halvorylogo.png").string())).size());  // never enlarged
  auto* site = about->findChild<QLabel*>("Website");
  ASSERT_TRUE(site);
  EXPECT_TRUE(site->text().contains("href=\"https://www.halvory.de/\""));
  about->close();

  app_->resize(1050, 650);  // the smallest window: lower than the dialog, so level with its top
  QDialog* again = app_->show_about();
  // Centring a dialog 850 high on a window 650 high would put it 100 pixels above the window, so
  // the distance stops at 0. Across, it is (1050 - 760) / 2 = 145.
  EXPECT_EQ(again->pos() - app_->pos(), QPoint((1050 - 760) / 2, 0));
  again->close();
}

TEST(SettingsValues, NumbersBoundsAndKeptSecrets) {
  // A form with valid numbers throughout, so that an outcome can be put down to the one field a
  // case changes. The variable hides nothing: in front of :: the name still means the namespace.
  ui::SettingsFields base;
  base.ocr_language = "deu";
  base.monitor_interval = "60";
  base.service_interval = "300";
  base.index_batch_limit = "2500";
  base.index_scan_limit = "20000";
  base.network_delay_ms = "25";
  base.local_delay_ms = "2";
  const base::Settings current = {{"service_network_password", "alt-geschuetzt"}};
  // Marks the password visibly instead of really protecting it, so a test can tell a newly
  // protected value from one that was kept.
  auto protect = [](const std::string& p) { return "geschuetzt:" + p; };
  // Each case edits one field and names the one key to compare. The expected value has the
  // settings' own type, so numbers and texts fit in the same table.
  struct Case {
    std::function<void(ui::SettingsFields&)> edit;
    const char* key;
    base::Settings expected;
  } cases[] = {
      {[](auto& f) { f.monitor_interval = "5"; }, "monitor_interval", 30},
      {[](auto& f) { f.service_interval = "10"; }, "service_interval", 60},
      {[](auto& f) { f.index_scan_limit = "5000000"; }, "index_scan_limit", 5000000},
      {[](auto& f) { f.network_delay_ms = "12.7"; }, "network_delay_ms", 12},
      {[](auto& f) { f.local_delay_ms = " -3 "; }, "local_delay_ms", 0},
      {[](auto& f) { f.ocr_language = "   "; }, "ocr_language", "deu+eng"},
      {[](auto& f) { f.ocr_language = " deu+fra "; }, "ocr_language", "deu+fra"},
      {[](auto& f) { f.index_engine = "irgendwas"; }, "index_engine", "gui"},
      {[](auto& f) { f.service_network_username = "  FIRMA\\anna "; }, "service_network_username", "FIRMA\\anna"},
      {[](auto&) {}, "service_network_password", "alt-geschuetzt"},
      {[](auto& f) { f.service_network_password = "neu"; }, "service_network_password", "geschuetzt:neu"},
  };
  // Low numbers are raised to a minimum: 5 becomes 30 for the monitor, 10 becomes 60 for the
  // service and -3 becomes 0 for the delay. 12.7 is cut to 12, not rounded. An empty password
  // field keeps the stored password.
  for (const auto& c : cases) {
    ui::SettingsFields f = base;
    c.edit(f);
    auto out = ui::read_values(f, current, protect);
    ASSERT_TRUE(std::holds_alternative<base::Settings>(out)) << c.key;
    EXPECT_EQ(std::get<base::Settings>(out)[c.key], c.expected) << c.key;
  }
  // "12a" must be refused as a whole and not be read as 12.
  for (const char* bad : {"abc", "", "12a"}) {
    ui::SettingsFields f = base;
    f.index_batch_limit = bad;
    auto out = ui::read_values(f, current, protect);
    // The result holds either the settings or the text for the error box, so a refused form yields
    // no settings at all.
    ASSERT_TRUE(std::holds_alternative<std::string>(out)) << bad;
    EXPECT_EQ(std::get<std::string>(out), "Bitte prüfe die numerischen Eingaben.");
  }
}

// A service manager that answers with a fixed state and records the actions.
struct RecordingService {
  platform::ServiceStatus state = platform::ServiceStatus::NotInstalled;
  std::vector<std::string> actions;
  // The actions arrive from a background thread while the test reads them.
  std::mutex m;
  service::ServiceControl control() {
    // The functions point back to this object and copy nothing, so a changed state is seen by the
    // next query.
    return {[this] { return state; },
            [this](const std::string& a) {
              std::lock_guard lock(m);
              actions.push_back(a);
            }};
  }
  std::vector<std::string> taken() {
    // Returns a copy made under the lock, so the caller can compare it at leisure.
    std::lock_guard lock(m);
    return actions;
  }
};

TEST_F(Window, SettingsDialogAppliesGuardsAndAdjustsTheService) {
  RecordingService service;
  app_->service_control = service.control();
  app_->service_registration_matches = [] { return true; };
  // Takes the way of the menu, password question included. The result is null when the password
  // was not accepted, as no dialog exists then.
  auto open = [&] {
    app_->protected_settings();
    return app_->findChild<ui::SettingsDialog*>();
  };
  ui::SettingsDialog* d = open();
  ASSERT_TRUE(d);  // no password set: no prompt
  EXPECT_EQ(std::count_if(dialogs_.shown.begin(), dialogs_.shown.end(), [](auto& x) { return x.rfind("text|", 0) == 0; }), 0);
  EXPECT_FALSE(d->dirty());
  // There is nothing to apply until a field changes.
  EXPECT_FALSE(d->apply_button->isEnabled());

  // Only the theme: the footer names the restart, no box.
  d->theme->setCurrentText("dark");
  EXPECT_TRUE(d->dirty());
  const size_t boxes = dialogs_.shown.size();
  // Keyboard shortcuts reach only the active window, and offscreen no user has clicked the dialog
  // to make it one.
  QApplication::setActiveWindow(d);
  QTest::keyClick(d->theme, Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(str(d->status->text()), "Gespeichert – Farbschema wird nach Neustart vollständig angewendet");
  // The restart is mentioned in the footer alone; saving with the keyboard must not interrupt with
  // a box.
  EXPECT_EQ(dialogs_.shown.size(), boxes);
  EXPECT_EQ(base::load_settings(rt_.paths.settings_path)["theme"], "dark");

  // Bad numbers stop the apply and keep the dialog dirty; good ones are bounded.
  d->network_delay->set_value_text("viel");
  EXPECT_FALSE(d->apply_changes(true));
  EXPECT_EQ(dialogs_.shown.back(), "error|Kestrelynx Pro|Bitte prüfe die numerischen Eingaben.");
  EXPECT_TRUE(d->dirty());
  d->network_delay->set_value_text("12.7");
  d->monitor_interval->set_value_text("5");
  // The true asks for the box that confirms the saving; with false the footer alone reports it.
  ASSERT_TRUE(d->apply_changes(true));
  EXPECT_EQ(dialogs_.shown.back(), "info|Kestrelynx Pro|Die Einstellungen wurden gespeichert.");
  auto saved = base::load_settings(rt_.paths.settings_path);
  EXPECT_EQ(saved["network_delay_ms"], 12);
  // The typed 5 is raised to the minimum of 30, although the dialog accepted it without complaint.
  EXPECT_EQ(saved["monitor_interval"], 30);
  EXPECT_TRUE(service.taken().empty());  // the service switch never changed

  // Switching the service on runs its actions in the background and records them.
  d->service_enabled->setChecked(true);
  ASSERT_TRUE(d->apply_changes(false));
  // Checked before the event loop gets a turn, so this is still the text from before the
  // background work has reported.
  EXPECT_EQ(str(d->status->text()), "Einstellungen gespeichert – Systemdienst wird im Hintergrund angepasst …");
  ASSERT_TRUE(wait_until([&] { return str(d->status->text()) == "Einstellungen und Systemdienst aktualisiert"; }));
  // A fresh switch-on goes through all three steps in this order, even though the service was not
  // installed.
  EXPECT_EQ(service.taken(), (std::vector<std::string>{"stop", "install", "start"}));
  EXPECT_EQ(base::load_settings(rt_.paths.settings_path)["_service_applied"], true);

  // A password: asked when the dialog opens next, one attempt.
  dialogs_.texts = {QString("geheim")};
  d->set_password();
  EXPECT_EQ(str(d->password_state->text()), "Passwortschutz aktiv");
  d->accept();  // dirty: applied without a box
  EXPECT_FALSE(base::load_settings(rt_.paths.settings_path)["settings_password"].get<std::string>().empty());
  // The closed dialog is only deleted when the event loop runs, and until then it would still be
  // found.
  QTest::qWait(10);
  ASSERT_FALSE(app_->findChild<ui::SettingsDialog*>());

  dialogs_.texts.clear();  // cancelled prompt
  EXPECT_FALSE(open());
  // Cancelling the question is treated like a wrong password.
  EXPECT_EQ(dialogs_.shown.back(), "error|Kestrelynx Pro|Falsches Passwort");
  dialogs_.texts = {QString("falsch")};
  EXPECT_FALSE(open());
  EXPECT_EQ(dialogs_.shown.back(), "error|Kestrelynx Pro|Falsches Passwort");
  // The folder dialog is guarded by the same password. The queue is empty again, so its question
  // is cancelled.
  EXPECT_FALSE(app_->manage_folders());
  dialogs_.texts = {QString("geheim")};
  d = open();
  ASSERT_TRUE(d);
  // The question is the last entry, so no error followed it.
  EXPECT_EQ(dialogs_.shown[dialogs_.shown.size() - 1], "text|Kestrelynx Pro|Passwort für Einstellungen:|masked");

  // Leaving with changes asks; "cancel" stays, "no" drops them.
  d->ocr_language->setText("fra");
  // Cancel: the dialog stays open and keeps the change.
  dialogs_.yes_no_cancel = -1;
  d->reject();
  EXPECT_TRUE(d->isVisible());
  dialogs_.yes_no_cancel = 0;
  d->reject();
  QTest::qWait(10);
  // The "fra" typed above was dropped and did not reach the file.
  EXPECT_EQ(base::load_settings(rt_.paths.settings_path)["ocr_language"], "deu+eng");
}

TEST_F(Window, FolderDialogAddsRemovesAndSaves) {
  const fs::path extra = dir_ / "Weitere Akten";
  fs::create_directories(extra);
  QDialog* d = app_->manage_folders(nullptr, true);
  ASSERT_TRUE(d);
  auto* list = d->findChild<QListWidget*>("folder_list");
  auto button = [&](const char* text) {
    for (auto* b : d->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return static_cast<QPushButton*>(nullptr);
  };
  ASSERT_EQ(list->count(), 1);
  // The dots and the note stand for a folder that has not been checked, as the window was built
  // without its checks.
  EXPECT_EQ(str(list->item(0)->text()), "… " + docs_.string() + "   [nicht geprüft]");

  // The first answer ends in a slash and names the same folder as the second, so it has to be put
  // into one form before comparing. For the third click nothing is left.
  dialogs_.files = {QString::fromStdString(extra.string() + "/"), QString::fromStdString(extra.string())};
  button("Hinzufügen")->click();
  button("Hinzufügen")->click();  // the same folder again
  button("Hinzufügen")->click();  // chooser cancelled
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(str(list->item(1)->text()), "… " + extra.string() + "   [nicht geprüft]");
  EXPECT_TRUE(list->item(1)->isSelected());
  // The last entry is the chooser, so neither the repeated folder nor the cancelled choice opened
  // a box.
  EXPECT_EQ(dialogs_.shown.back(), "folder|Index-Ordner auswählen");  // and no UNC message

  // The added folder was left selected and would otherwise be removed by the next click.
  list->clearSelection();
  button("Entfernen")->click();  // nothing selected
  EXPECT_EQ(list->count(), 2);
  list->item(0)->setSelected(true);
  button("Entfernen")->click();
  ASSERT_EQ(list->count(), 1);

  // A list that cannot be saved does not replace the window's either.
  fs::remove(rt_.paths.settings_path);
  // Turns the settings path into a folder with a file in it, which saving can neither open for
  // writing nor replace.
  testkit::write_file(rt_.paths.settings_path / "sperre", "x");
  button("Speichern")->click();
  EXPECT_EQ(dialogs_.shown.back().rfind("error|Kestrelynx Pro|Die Index-Ordner konnten nicht gespeichert werden:\n", 0), 0u);
  // The window still works with the list that is on disk, not with the one that failed to be
  // saved.
  EXPECT_EQ(app_->index_folders(), std::vector<std::string>{docs_.string()});
  fs::remove_all(rt_.paths.settings_path);
  // The dialog stays open with the edited list, so saving can simply be tried again.
  ASSERT_TRUE(d->isVisible());

  button("Speichern")->click();
  EXPECT_EQ(base::load_settings(rt_.paths.settings_path)["index_folders"], base::Settings::array({extra.string()}));
  // "Alle Ordner" and the new folder; the removed one has left the filter.
  EXPECT_EQ(app_->ff->count(), 2);
  EXPECT_EQ(str(app_->ff->itemText(1)), extra.string());
  // Saving also has the new folders checked, and the result arrives later through the event loop.
  EXPECT_TRUE(wait_until([&] { return str(app_->status_label->text()) == "Bereit · Index-Ordner: 1 online · 0 offline"; }));

  // Saving an empty list is allowed and checked like any other.
  d = app_->manage_folders(nullptr, true);
  // A new dialog has its own list, so the old pointer must not be used any longer. The folder now
  // shows the state found by the check after saving.
  list = d->findChild<QListWidget*>("folder_list");
  EXPECT_EQ(str(list->item(0)->text()), "● " + extra.string() + "   [online]");
  list->item(0)->setSelected(true);
  button("Entfernen")->click();
  button("Speichern")->click();
  EXPECT_EQ(base::load_settings(rt_.paths.settings_path)["index_folders"], base::Settings::array());
  EXPECT_TRUE(wait_until([&] { return str(app_->status_label->text()) == "Bereit · keine Index-Ordner konfiguriert"; }));
}

TEST(StatusWindowTexts, CompactPathsTailsAndTexts) {
  const std::string a(120, 'a'), b(80, 'b');
  // Of 200 characters the first and the last 50 remain; 105 are still shown in full.
  EXPECT_EQ(ui::compact_path(a + b), std::string(50, 'a') + " … " + std::string(50, 'b'));
  EXPECT_EQ(ui::compact_path(std::string(105, 'x')), std::string(105, 'x'));
  std::string umlauts;
  for (int i = 0; i < 105; ++i) umlauts += "ä";  // 210 bytes, 105 characters
  // The limit counts characters, not bytes: these 210 bytes are no longer than the 105 letters
  // above.
  EXPECT_EQ(ui::compact_path(umlauts), umlauts);

  TempDir dir;
  EXPECT_FALSE(ui::tail_lines(dir / "fehlt.log", 120));
  testkit::write_file(dir / "kurz.log", "eins\r\nzwei\ndrei\n");
  // Fewer lines than asked for come back whole, with CR LF turned into LF and without the final
  // break.
  EXPECT_EQ(ui::tail_lines(dir / "kurz.log", 120), "eins\nzwei\ndrei");
  std::string big;
  // With the line after the loop there are 3001 lines. The last 120 are therefore numbers 2881 to
  // 2999, which makes 119, and that final line.
  for (int i = 0; i < 3000; ++i) big += "Zeile " + std::to_string(i) + " " + std::string(100, 'x') + "\n";
  big += "letzte \xff Zeile";  // no final break, one bad byte
  testkit::write_file(dir / "lang.log", big);
  auto tail = ui::tail_lines(dir / "lang.log", 120);
  ASSERT_TRUE(tail);
  // 120 lines have 119 breaks between them, since the last line ends without one.
  EXPECT_EQ(std::count(tail->begin(), tail->end(), '\n'), 119);
  EXPECT_EQ(tail->rfind("Zeile 2881 ", 0), 0u);
  // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, so the text can be shown.
  EXPECT_EQ(tail->substr(tail->rfind('\n') + 1), "letzte \xEF\xBF\xBD Zeile");

  using J = nlohmann::ordered_json;
  const coord::LockRecord service{"Windows-Dienst", 1, "pc", "x"};
  auto t = ui::status_texts(J{{"current_file", "NEU: a.pdf"}, {"checked", 12}, {"changed", 3}, {"failed", 1},
                              {"next_run_at", "2026-12-15T11:00:00"}},
                            service, "Systemdienst: aktiv", "service");
  // The title comes from the lock's owner, not from the record, which holds no state here.
  EXPECT_EQ(t.title, "Indexierung läuft – Windows-Dienst");
  EXPECT_EQ(t.detail, "Betriebsart: Windows-Systemdienst");
  EXPECT_EQ(t.activity, "Aktuelle Aktivität: NEU: a.pdf");
  EXPECT_EQ(t.metrics, "Geprüft: 12   |   Geändert: 3   |   Fehler: 1");
  // A field missing from the record is worded as such and not left empty.
  EXPECT_EQ(t.next_run, "Letzter Abschluss: noch nicht vorhanden   |   Nächster Lauf: 2026-12-15T11:00:00");
  // An empty record without a lock, as before the first run: counts fall back to 0.
  t = ui::status_texts(J::object(), std::nullopt, "Systemdienst: aktiv", "gui");
  EXPECT_EQ(t.title, "Lokaler GUI-Modus bereit");
  EXPECT_EQ(t.detail, "Betriebsart: lokal über die GUI");
  EXPECT_EQ(t.activity, "Aktuelle Aktivität: Keine aktive Verarbeitung");
  EXPECT_EQ(t.metrics, "Geprüft: 0   |   Geändert: 0   |   Fehler: 0");
  // Without a run, the title under the service engine is the state of the service itself.
  EXPECT_EQ(ui::status_texts(J::object(), std::nullopt, "Systemdienst: aktiv", "service").title, "Systemdienst: aktiv");
}

TEST_F(Window, StatusWindowFromTheCard) {
  QTest::mouseClick(app_->service_badge_label, Qt::LeftButton);
  auto* w = app_->findChild<ui::IndexStatusWindow*>();
  ASSERT_TRUE(w);
  EXPECT_EQ(str(w->title->text()), "Lokaler GUI-Modus bereit");
  EXPECT_EQ(w->size(), QSize(900, 650));
  // Start-up wrote this line, so the window really shows the log of this runtime.
  EXPECT_TRUE(w->log->toPlainText().contains("Tesseract-Erkennung"));  // the log's tail

  // The service indexes: the next refresh follows its lock and record.
  coord::IndexRunLock service("Windows-Dienst", rt_.paths.index_lock_path);
  ASSERT_TRUE(service.acquire());
  coord::write_runtime_status(rt_.paths.service_status_path, {{"current_file", "NEU: b.pdf"}, {"checked", 7}});
  // Nothing is called here to refresh the window; it has to notice the new lock and record by
  // itself.
  ASSERT_TRUE(wait_until([&] { return str(w->title->text()) == "Indexierung läuft – Windows-Dienst"; }, 5000));
  EXPECT_EQ(str(w->metrics->text()), "Geprüft: 7   |   Geändert: 0   |   Fehler: 0");
  // Released so that the refusal below comes from the unchecked folder and not from this lock.
  service.release();

  w->trigger_button->click();  // no root checked yet: nothing starts, and the title does not claim it
  EXPECT_FALSE(app_->indexing);
  EXPECT_NE(str(w->title->text()), "Lokale Indexierung wurde gestartet");

  app_->settings["index_engine"] = "service";
  w->trigger_button->click();
  // Under the service engine the button leaves a request file for the service instead of starting
  // a run here.
  EXPECT_TRUE(fs::exists(rt_.paths.service_trigger_path));
  EXPECT_EQ(str(w->title->text()), "Sofortlauf wurde angefordert");

  // The exception is thrown in the background command, and its text has to find its way into the
  // title.
  app_->service_control.command = [](const std::string&) {
    throw std::runtime_error("Administratorrechte wurden benötigt oder der Dienstbefehl ist fehlgeschlagen.");
  };
  w->stop_button->click();
  // The title contains the command's own name, which is why "stop" stands in a German sentence.
  EXPECT_EQ(str(w->title->text()), "Dienst wird stop …");
  EXPECT_TRUE(wait_until([&] {
    return str(w->title->text()) ==
           "Fehler: Administratorrechte wurden benötigt oder der Dienstbefehl ist fehlgeschlagen.";
  }));
  w->close_button->click();
}

TEST(OcrDiagnostics, ReportsForEachSetUp) {
  TempDir dir;
  const fs::path tessdata = dir / "tessdata";
  // The content does not matter; languages are recognised by the names of their files.
  testkit::write_file(tessdata / "deu.traineddata", "x");
  testkit::write_file(tessdata / "osd.traineddata", "x");
  const ocr::Discovery found{"/opt/ocr/tesseract", tessdata.string()};
  const base::Settings settings = base::desktop_default_settings();
  const index::Stats stats{12, 340, 2};
  auto status = [&](const ui::OcrReport& r, const std::string& version) {
    return ui::system_status_text(r, version, stats, settings, dir / "data");
  };

  auto missing = ui::ocr_report(found, "deu+fra", false);
  // deu is there and fra is not, and just the missing one is listed.
  EXPECT_EQ(missing.missing, std::vector<std::string>{"fra"});
  auto m = ui::ocr_check_message(missing);
  EXPECT_TRUE(m.error);
  EXPECT_EQ(m.text.rfind("Die portable OCR-Laufzeit ist vorhanden, aber folgende Sprachpakete fehlen: fra\n\n", 0), 0u);
  std::string t = status(missing, "tesseract 5.3.0");
  EXPECT_NE(t.find("\nOCR einsatzbereit: NEIN\nFehlende Pakete: fra\n"), std::string::npos) << t;
  // osd is listed as installed, though it is not among the languages asked for.
  EXPECT_NE(t.find("\nInstallierte Sprachen: deu, osd\nBenötigte Sprachen: deu, fra\n"), std::string::npos);

  // The same program and data as before; the last argument alone decides between portable and
  // system-wide.
  auto portable = ui::ocr_report(found, "deu", true);
  EXPECT_NE(status(portable, "v").find("OCR-Betriebsart: PORTABEL (mitgeliefert)\n"), std::string::npos);
  m = ui::ocr_check_message(portable);
  EXPECT_FALSE(m.error);
  EXPECT_EQ(m.text, "OCR ist vollständig eingerichtet.\n\nBetriebsart: portable\nProgramm: /opt/ocr/tesseract\n"
                    "Sprachen: deu\nSprachdaten: " + tessdata.string());

  auto system = ui::ocr_report(found, "deu", false);
  EXPECT_NE(status(system, "v").find("OCR-Betriebsart: SYSTEMWEIT\n"), std::string::npos);
  EXPECT_NE(ui::ocr_check_message(system).text.find("Betriebsart: systemweit\n"), std::string::npos);

  auto none = ui::ocr_report({}, "deu", false);
  t = status(none, ui::ocr_version_line(std::nullopt));
  // Compared as a whole, so the order of the lines and the blank lines between the groups are
  // fixed as well. The numbers are those of `stats`.
  EXPECT_EQ(t, "Anwendung: 2.10.6\nDatenbank: OK (12 PDFs, 340 Seiten)\nMuPDF: " + pdf::mupdf_version() +
                   "\n\nOCR-Betriebsart: NICHT VERFÜGBAR\nTesseract: nicht gefunden\nSprachdaten: NICHT GEFUNDEN\n"
                   "Installierte Sprachen: keine\nBenötigte Sprachen: deu\nOCR einsatzbereit: NEIN\nFehlende Pakete: deu\n\n"
                   "OCR aktiviert: Ja\nÜberwachung: Nein\nPortable Daten: " + (dir / "data").string() +
                   "\nFehler im Index: 2");
  // With no program at all, this is said instead of naming the missing language.
  EXPECT_EQ(ui::ocr_check_message(none).text.rfind("Die portable OCR-Laufzeit wurde nicht gefunden.\n\n", 0), 0u);

  // The version comes from the program itself, else its path stands in.
  EXPECT_EQ(ui::ocr_version_line("/usr/bin/tesseract").rfind("tesseract ", 0), 0u);
  EXPECT_EQ(ui::ocr_version_line((dir / "kein-programm").string()), (dir / "kein-programm").string());
}

TEST_F(Window, SystemStatusWindowAndOcrCheck) {
  app_->settings["ocr_language"] = "deu+xyz";
  app_->system_status();
  ui::SystemStatusWindow* w = nullptr;
  // The window opens only when its data has been gathered, so the test waits for it to exist.
  ASSERT_TRUE(wait_until([&] { return (w = app_->findChild<ui::SystemStatusWindow*>()) != nullptr; }));
  const std::string t = str(w->text->toPlainText());
  EXPECT_EQ(t.rfind("Anwendung: 2.10.6\nDatenbank: OK (3 PDFs, 253 Seiten)\n", 0), 0u) << t;
  // German is installed and xyz is not, so only xyz is missing.
  EXPECT_NE(t.find("Fehlende Pakete: xyz"), std::string::npos);
  ASSERT_TRUE(w->diagnose_button);
  w->diagnose_button->click();
  EXPECT_EQ(dialogs_.shown.back().rfind("error|Kestrelynx Pro|Die portable OCR-Laufzeit ist vorhanden, aber folgende "
                                        "Sprachpakete fehlen: xyz", 0),
            0u);

  app_->settings["ocr_language"] = "deu";
  // Repeats the check after the setting was corrected in memory; the success message names the
  // system-wide program.
  app_->install_ocr();
  EXPECT_EQ(dialogs_.shown.back().rfind("info|Kestrelynx Pro|OCR ist vollständig eingerichtet.\n\nBetriebsart: systemweit\n", 0), 0u)
      << dialogs_.shown.back();
}

TEST_F(Window, UpdateDialogChecksDownloadsAndHandsOver) {
  testkit::HttpsServer server;
  std::string package(600000, '\0');
  // A pattern instead of a constant byte, so that a missing or shifted piece changes the checksum.
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 13 + 1);
  server.put("Kestrelynx-Pro-2.11.0.exe", package);
  testkit::write_file(dir_ / "paket.bin", package);
  // Computed from a local copy, so it does not depend on what the server delivers.
  const std::string digest = update::sha256_file(dir_ / "paket.bin");

  int ended = 0;
  std::vector<fs::path> opened;
  bool service_running = true;
  std::string base = "/update/";
  // `base` is captured by reference and read when the hooks are made, so switching it later
  // changes the server path for the dialogs opened after that.
  app_->update_hooks = [&] {
    ui::UpdateHooks h;
    h.endpoint.base_url = server.url(base);
    h.endpoint.manifest_url = server.url("/update/update.json");
    h.endpoint.user_agent = "Kestrelynx-Pro/2.10.6 (Windows)";
    h.endpoint.ca_file = server.ca_file().string();
    h.endpoint.app_title = "Kestrelynx Pro";
    h.endpoint.app_version = "2.10.6";
    h.service_running = [&] { return service_running; };
    // FAIL returns from its function without a value, so it fits here, while the next hook has to
    // return a path and throws instead.
    h.start_msi = [](const fs::path&) { FAIL() << "no installer package here"; };
    h.start_elevated = [](const fs::path&) -> fs::path { throw std::runtime_error("nicht in diesem Test"); };
    h.open_folder = [&](const fs::path& f) { opened.push_back(f); };
    // Counts the request to quit instead of ending the test program.
    h.end_application = [&] { ++ended; };
    return h;
  };
  // Publishes a manifest, opens the dialog and waits until its check is over, which shows in the
  // button no longer saying "Abbrechen".
  auto check = [&](const std::string& manifest) {
    server.put("update.json", manifest);
    auto* d = static_cast<ui::UpdateDialog*>(app_->check_updates());
    // Holds before the event loop has had a turn, since the check cannot have reported yet.
    EXPECT_EQ(str(d->close_button->text()), "Abbrechen");
    EXPECT_TRUE(wait_until([&] { return str(d->close_button->text()) != "Abbrechen"; }));
    return d;
  };
  const fs::path target = rt_.paths.data_dir / "updates" / "Kestrelynx-Pro-2.11.0.exe";

  auto* d = check("{\"version\": \"2.10.6\"}");
  EXPECT_EQ(str(d->status->text()), "Kestrelynx Pro ist aktuell. Installierte Version: 2.10.6");
  EXPECT_EQ(str(d->close_button->text()), "Schließen");
  d->close();

  // A checksum that does not match: nothing is kept.
  d = check("{\"version\": \"2.11.0\", \"file\": \"Kestrelynx-Pro-2.11.0.exe\", \"sha256\": \"" + std::string(64, '0') + "\"}");
  ASSERT_TRUE(d->download_button->isVisible());
  d->download_button->click();
  // The comparison covers the beginning alone; the reason after it is looked up separately.
  ASSERT_TRUE(wait_until([&] { return str(d->status->text()).rfind("Update konnte nicht heruntergeladen werden:\n", 0) == 0; }));
  EXPECT_NE(str(d->status->text()).find("SHA-256-Prüfsumme stimmt nicht überein."), std::string::npos);
  // The download itself succeeded, so only the comparison of checksums can have kept the file out.
  EXPECT_FALSE(fs::exists(target));
  d->close();

  // Verified, and the service runs: it gets the request and the program ends shortly after.
  d = check("{\"version\": \"2.11.0\", \"file\": \"Kestrelynx-Pro-2.11.0.exe\", \"sha256\": \"SHA256:" + digest +
            "\", \"notes\": \"Schnellere Suche\", \"required\": true}");
  // The notes and the "required" mark each add a paragraph. The checksum was published with
  // "SHA256:" in front, which must not stop it from matching.
  EXPECT_EQ(str(d->status->text()), "Neue Version 2.11.0 verfügbar. Installiert: 2.10.6.\n\nSchnellere Suche\n\n"
                                    "Dieses Update wurde als erforderlich markiert.");
  EXPECT_EQ(str(d->close_button->text()), "Später");
  d->download_button->click();
  // The question is answered with yes, and the end of the program follows a little later.
  ASSERT_TRUE(wait_until([&] { return ended == 1; }));
  EXPECT_EQ(dialogs_.shown.back(), "ask|Kestrelynx Pro|Das Update wurde erfolgreich heruntergeladen und geprüft.\n\n"
                                   "Jetzt installieren und die Anwendung schließen?");
  EXPECT_EQ(str(d->status->text()), "Update wird vom Windows-Dienst installiert …");
  EXPECT_EQ(testkit::read_file(target), package);
  // Two files hand the work over: the request for the update and the trigger that starts the
  // service's next turn.
  EXPECT_TRUE(fs::exists(rt_.paths.update_service_request_path));
  EXPECT_TRUE(fs::exists(rt_.paths.service_trigger_path));
  d->close();

  // Without a published checksum the package is kept but never started.
  fs::remove(rt_.paths.update_service_request_path);
  d = check("{\"version\": \"2.11.0\", \"file\": \"Kestrelynx-Pro-2.11.0.exe\"}");
  d->download_button->click();
  ASSERT_TRUE(wait_until([&] { return !opened.empty(); }));
  // The user is shown the folder with the package and can decide alone what to do with it.
  EXPECT_EQ(opened.back(), target.parent_path());
  EXPECT_NE(dialogs_.shown.back().find("keine SHA-256-Prüfsumme"), std::string::npos);
  EXPECT_FALSE(fs::exists(rt_.paths.update_service_request_path));
  // Still the one from the previous case; this path must not end the program.
  EXPECT_EQ(ended, 1);
  d->close();

  // A download goes on after its dialog closed; a second one waits for it to end.
  base = "/slow/";
  // The package of the previous case would otherwise satisfy the wait for the file below.
  fs::remove(target);
  d = check("{\"version\": \"2.11.0\", \"file\": \"Kestrelynx-Pro-2.11.0.exe\", \"sha256\": \"" + digest + "\"}");
  d->download_button->click();
  // Closed directly after the start, so the download has to live on without its dialog.
  d->close();
  d = check("{\"version\": \"2.11.0\", \"file\": \"Kestrelynx-Pro-2.11.0.exe\", \"sha256\": \"" + digest + "\"}");
  d->download_button->click();
  // The state is shared between dialogs: the new one knows of the download the closed one began.
  EXPECT_EQ(str(d->status->text()), "Ein Update wird bereits heruntergeladen. Bitte warten, bis der Download beendet ist.");
  ASSERT_TRUE(wait_until([&] { return fs::exists(target); }));
  // Compared as soon as the file exists, so the finished package has to appear under its name in
  // one step and not grow there.
  EXPECT_EQ(update::sha256_file(target), digest);
  // Gives the window time to learn that the first download has ended, or the next click would be
  // turned away again.
  QTest::qWait(50);
  service_running = false;  // the second download may go now; it ends at the question
  dialogs_.answer = false;
  d->download_button->click();
  // With "no" to the installation the package is kept, and the text says so.
  ASSERT_TRUE(wait_until([&] { return str(d->status->text()).rfind("Update 2.11.0 wurde heruntergeladen.", 0) == 0; }));
  EXPECT_EQ(update::sha256_file(target), digest);
  d->close();
}

TEST(WindowStart, HandEditedSettingsOfTheWrongTypeNeverCrashOrOpen) {
  TempDir dir;
  base::Runtime rt = startup_in(dir.path());
  testkit::write_file(rt.paths.settings_path, "{\"theme\": null, \"settings_password\": 5}");
  ScriptedDialogs dialogs;
  ui::App window(rt, dialogs, false);
  // A theme that is no text falls back to light.
  EXPECT_EQ(window.theme, "light");
  // The same digits as the number in the file. A comparison after turning both into text would let
  // this in.
  dialogs.texts = {QString("5")};
  EXPECT_FALSE(window.authorize());  // no hash: no entry can match
  EXPECT_EQ(dialogs.shown.back(), "error|Kestrelynx Pro|Falsches Passwort");
}

TEST(WindowWatch, CompletionCheckReactsToNewFinishedRunsOnly) {
  TempDir dir;
  const fs::path status = dir / "service_status.json";
  // The caller keeps the last time stamp and the last finished run between the calls; both begin
  // empty.
  std::optional<platform::PathStamp> mtime;
  std::string seen;
  EXPECT_FALSE(ui::App::completion_check(status, mtime, seen));  // no file yet
  coord::write_runtime_status(status, {{"state", "running"}});
  // The file is new, but no run has finished, so there is nothing to report.
  EXPECT_FALSE(ui::App::completion_check(status, mtime, seen));
  coord::write_runtime_status(status, {{"state", "idle"}, {"last_finished_at", "2026-12-15T10:00:00"}});
  EXPECT_TRUE(ui::App::completion_check(status, mtime, seen));
  EXPECT_FALSE(ui::App::completion_check(status, mtime, seen));  // file unchanged
  coord::write_runtime_status(status, {{"current_file", "x"}});   // changed, same run
  // The time stamp has moved, so it is the remembered finishing time that keeps this from being
  // reported twice.
  EXPECT_FALSE(ui::App::completion_check(status, mtime, seen));
  // A write of the same size needs a new tick of the file system's coarse clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  coord::write_runtime_status(status, {{"last_finished_at", "2026-12-15T10:05:00"}});
  // A later finishing time is a new run.
  EXPECT_TRUE(ui::App::completion_check(status, mtime, seen));
}

TEST_F(Window, ClosingWithWorkersStillRunningIsSafe) {
  // Keeps the live search out, so exactly one search is under way when the window goes.
  app_->search_entry->blockSignals(true);
  app_->search_entry->setText("protokoll");
  app_->run_search(true);
  app_->tree->clear();
  app_.reset();  // the search's answer arrives after the window is gone
  // Lets the late answer be delivered. If it still reached for the destroyed window, the program
  // would crash here, and getting past this line is the test.
  QTest::qWait(500);
  SUCCEED();
}

TEST(WindowStart, BackgroundChecksShowTheirState) {
  TempDir dir;
  base::Runtime rt = startup_in(dir.path());
  ScriptedDialogs dialogs;
  {
    // The true turns on the checks at start-up, whose two results arrive in any order; each label
    // is therefore waited for by itself.
    ui::App window(rt, dialogs, true);
    // Waits for a word that appears only at the end of the check, before the whole text is
    // compared.
    ASSERT_TRUE(wait_until([&] { return window.search_index_label->text().contains("bereit"); }));
    EXPECT_EQ(str(window.search_index_label->text()), "Suchindex: ● bereit · 0 Seiten");
    ASSERT_TRUE(wait_until([&] { return window.status_label->text().contains("keine"); }));
    EXPECT_EQ(str(window.status_label->text()), "Bereit · keine Index-Ordner konfiguriert");
  }
  // One reachable root and one that is gone: counted, and hits under the gone one are offline.
  fs::create_directories(dir / "da");
  testkit::write_file(rt.paths.settings_path, "{\"index_folders\": [\"" + (dir / "da").string() + "\", \"" +
                                                  (dir / "weg").string() + "\"]}");
  // A second window on the same runtime, which reads the settings file as it now stands.
  ui::App window(rt, dialogs, true);
  ASSERT_TRUE(wait_until([&] { return window.status_label->text().contains("online"); }));
  EXPECT_EQ(str(window.status_label->text()), "Bereit · Index-Ordner: 1 online · 1 offline");
  // Neither x.pdf exists: the state belongs to the folder above the path and is not looked up for
  // the file.
  EXPECT_EQ(window.root_state_for_path((dir / "weg/x.pdf").string()), std::optional<bool>(false));
  EXPECT_EQ(window.root_state_for_path((dir / "da/x.pdf").string()), std::optional<bool>(true));
}

// The window as a user sees it after a search, saved for the README.
TEST(WindowLook, ScreenshotWithResultsAndPreview) {
  TempDir dir;
  const char* firms[] = {"Müller GmbH", "Schäfer & Söhne", "Bäckerei Wolff", "Krause Elektro", "Jäger Bau AG"};
  // Ten invoices numbered 0410 to 0419. i % 5 gives each of the five firms two of them.
  for (int i = 0; i < 10; ++i) {
    std::string firm = firms[i % 5];
    testkit::write_pdf(dir / ("Kunden/" + firm + "/2024/Rechnung_RE-2024-0" + std::to_string(410 + i) + ".pdf"),
                       {testkit::PageSpec{{"Rechnung Nr. RE-2024-0" + std::to_string(410 + i), "Kunde: " + firm,
                                           "Leistungszeitraum März 2024", "Wir berechnen Ihnen für die Lieferung",
                                           "von Büromaterial den folgenden Betrag.", "Gesamtbetrag: 1.2" + std::to_string(i) + "4,50 EUR",
                                           "Zahlbar innerhalb von 14 Tagen ohne Abzug."},
                                          false}});
  }
  base::Runtime rt = startup_in(dir.path());
  index_all(rt, dir / "Kunden");
  ScriptedDialogs dialogs;
  // Built with the start-up checks, so that the picture also shows the state of the search index.
  ui::App window(rt, dialogs, true);
  window.resize(1450, 850);
  window.show();
  window.search_entry->setText("rechnung 2024");
  window.run_search(true);
  // One page for each of the ten invoices.
  ASSERT_TRUE(wait_until([&] { return window.tree->topLevelItemCount() == 10; }));
  window.tree->topLevelItem(2)->setSelected(true);
  ASSERT_TRUE(wait_until([&] { return window.prev_title->text().contains("Seite 1"); }));
  // The result is not checked on purpose of the picture alone: it merely gives the label time to
  // show its final text.
  wait_until([&] { return window.search_index_label->text().contains("bereit"); });
  fs::create_directories(QDir::currentPath().toStdString() + "/screenshots");
  EXPECT_TRUE(window.grab().save(QDir::currentPath() + "/screenshots/main-window-light.png"));

  // Replaces the whole settings file, so just the theme is left in it. The index is untouched and
  // still finds the invoices.
  testkit::write_file(rt.paths.settings_path, "{\"theme\": \"dark\"}");
  ui::App dark(rt, dialogs, false);
  dark.resize(1450, 850);
  dark.show();
  EXPECT_EQ(dark.colors.bg, "#111318");
  // Files of one firm are made to look offline, two of the ten, so the dark picture shows both
  // states.
  dark.root_state_for_path = [&](const std::string& p) { return std::optional<bool>(p.find("Müller") == std::string::npos); };
  dark.search_entry->setText("rechnung 2024");
  dark.run_search(true);
  ASSERT_TRUE(wait_until([&] { return dark.tree->topLevelItemCount() == 10; }));
  dark.tree->topLevelItem(0)->setSelected(true);
  ASSERT_TRUE(wait_until([&] { return dark.prev_title->text().contains("Seite 1"); }));
  // The first window is still open; the picture is taken from the dark one alone.
  EXPECT_TRUE(dark.grab().save(QDir::currentPath() + "/screenshots/main-window-dark.png"));
}

int main(int argc, char** argv) {
  // Has to happen before QApplication is built, because that is when Qt picks its platform. A
  // value set from outside wins, which lets the tests run on a visible screen.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Must exist before any widget, and so before the first test. Qt takes its own arguments out of
  // the list and leaves the rest to GoogleTest.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
