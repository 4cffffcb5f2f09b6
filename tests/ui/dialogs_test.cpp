// The dialogs over the window: about, settings, folders, status, OCR, updates.
#include "tests/ui/window_fixture.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QPushButton>
#include <QTranslator>
#include <QMessageBox>
#include <QUrl>

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "tests/support/release_signer.h"
#include "ui/shared/dialogs.h"
#include "ui/shared/qt_text.h"

// Opens the about box three times: without a licence folder, with one, and over the smallest
// window. The folder is created after the first box was closed, so show_about has to look for it
// anew on every call.
TEST_F(Window, AboutDialogPicturesAndPlace) {
  app_->move(100, 50);
  QDialog* about = app_->show_about();
  EXPECT_EQ(str(about->windowTitle()), "Über Kestrelynx Pro");
  EXPECT_EQ(about->size(), QSize(760, 850));
  // Centred across the window: (1450 - 760) / 2 = 345 pixels from its left edge, and level with
  // its top.
  EXPECT_EQ(about->pos() - app_->pos(), QPoint((1450 - 760) / 2, 0));
  auto* splash = about->findChild<QLabel*>("splash.png");
  auto* logo = about->findChild<QLabel*>("halvorylogo.png");
  ASSERT_TRUE(splash && logo);
  const QImage original(QString::fromStdString(base::resource_path("splash.png").string()));
  EXPECT_TRUE(splash->pixmap().width() <= 680 && splash->pixmap().height() <= 360);
  // Scaling rounds both sides to whole pixels, so the proportions are compared with a small
  // tolerance instead of exactly.
  EXPECT_NEAR(double(splash->pixmap().width()) / splash->pixmap().height(), double(original.width()) / original.height(), 0.02);
  EXPECT_EQ(logo->pixmap().size(),
            QImage(QString::fromStdString(base::resource_path("halvorylogo.png").string())).size());  // never enlarged
  auto* site = about->findChild<QLabel*>("Website");
  ASSERT_TRUE(site);
  EXPECT_TRUE(site->text().contains("href=\"https://www.halvory.de/\""));
  EXPECT_EQ(about->findChild<QLabel*>("Lizenzen"), nullptr);  // no licence folder beside this build
  about->close();

  // The package's licence folder: the box names it, and the link opens its index.
  const fs::path index_file = rt_.paths.base_dir / "licenses" / "INDEX.txt";
  fs::create_directories(index_file.parent_path());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next box looks for it.
  std::ofstream(index_file) << "Kestrelynx Pro für Windows enthält diese Bibliotheken und Sprachdaten.\n";
  QDialog* with_licences = app_->show_about();
  auto* licences = with_licences->findChild<QLabel*>("Lizenzen");
  ASSERT_TRUE(licences);
  EXPECT_TRUE(licences->text().contains("Enthaltene Bibliotheken und ihre Lizenzen"));
  EXPECT_TRUE(licences->text().contains(QUrl::fromLocalFile(QString::fromStdString(index_file.string())).toString()));
  // Saving a pixmap does not create missing folders, so the folder has to exist first.
  fs::create_directories(QDir::currentPath().toStdString() + "/screenshots");
  EXPECT_TRUE(with_licences->grab().save(QDir::currentPath() + "/screenshots/about.png"));
  with_licences->close();
  fs::remove_all(index_file.parent_path());

  app_->resize(1050, 650);  // the smallest window: lower than the dialog, so level with its top
  QDialog* again = app_->show_about();
  // Here the offset is (1050 - 760) / 2 = 145; the top must not move above the window although the
  // dialog is 850 high and the window 650.
  EXPECT_EQ(again->pos() - app_->pos(), QPoint((1050 - 760) / 2, 0));
  again->close();
}

// Feeds read_values one changed field at a time. Each case starts from a copy of the same valid
// fields and compares a single key, so a failure names the rule that broke. The result is either
// the settings or an error text.
TEST(SettingsValues, NumbersBoundsAndKeptSecrets) {
  ui::SettingsFields base;
  base.ocr_language = "deu";
  base.monitor_interval = "60";
  base.service_interval = "300";
  base.index_batch_limit = "2500";
  base.index_scan_limit = "20000";
  base.network_delay_ms = "25";
  base.local_delay_ms = "2";
  const base::Settings current = {{"service_network_password", "alt-geschuetzt"}};
  // The prefix makes visible which values passed through the protection. A password field left
  // empty must keep the stored value as it is: "alt-geschuetzt", not "geschuetzt:alt-geschuetzt".
  auto protect = [](const std::string& p) { return "geschuetzt:" + p; };
  struct Case {
    std::function<void(ui::SettingsFields&)> edit;
    const char* key;
    // Held as JSON so that numbers and texts fit one column. Intervals below their minimum are
    // raised (5 to 30, 10 to 60), 12.7 loses its fraction and becomes 12, " -3 " is trimmed and
    // raised to 0, and 5000000 passes unchanged.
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
  for (const auto& c : cases) {
    ui::SettingsFields f = base;
    c.edit(f);
    auto out = ui::read_values(f, current, protect);
    // Stops here on an error text, because std::get on the wrong alternative throws.
    ASSERT_TRUE(std::holds_alternative<base::Settings>(out)) << c.key;
    EXPECT_EQ(std::get<base::Settings>(out)[c.key], c.expected) << c.key;
  }
  // A number with trailing letters is refused as a whole and not read as 12, and an empty field is
  // an error rather than a request for the default.
  for (const char* bad : {"abc", "", "12a"}) {
    ui::SettingsFields f = base;
    f.index_batch_limit = bad;
    auto out = ui::read_values(f, current, protect);
    ASSERT_TRUE(std::holds_alternative<std::string>(out)) << bad;
    EXPECT_EQ(std::get<std::string>(out), "Bitte prüfe die numerischen Eingaben.");
  }
}

// Takes the settings dialog through a theme change, a refused number, the service switch, the
// password and leaving with changes. The steps build on each other: the password stored halfway
// decides what every later open() needs.
TEST_F(Window, SettingsDialogAppliesGuardsAndAdjustsTheService) {
  RecordingService service;
  // Replaced before the dialog first opens, so the service actions further down land in the
  // recorder instead of reaching a real service.
  app_->context().service_control = service.control();
  app_->context().service_registration_matches = [] { return true; };
  // Returns null when the window did not let the user in, since then no dialog exists among its
  // children.
  auto open = [&] {
    app_->protected_settings();
    return app_->findChild<ui::SettingsDialog*>();
  };
  ui::SettingsDialog* d = open();
  ASSERT_TRUE(d);  // no password set: no prompt
  // The recorder notes a text prompt as an entry beginning with "text|"; rfind with position 0 is
  // a test for that beginning.
  EXPECT_EQ(std::count_if(dialogs_.shown.begin(), dialogs_.shown.end(), [](auto& x) { return x.rfind("text|", 0) == 0; }), 0);
  EXPECT_FALSE(d->dirty());
  EXPECT_FALSE(d->apply_button->isEnabled());

  // Only the theme: the footer names the restart, no box.
  d->theme->setCurrentText("dark");
  EXPECT_TRUE(d->dirty());
  const size_t boxes = dialogs_.shown.size();
  // Qt matches shortcuts against the active window, so without this Ctrl+S might not reach the
  // dialog.
  QApplication::setActiveWindow(d);
  QTest::keyClick(d->theme, Qt::Key_S, Qt::ControlModifier);
  EXPECT_EQ(str(d->status->text()), "Gespeichert – Farbschema wird nach Neustart vollständig angewendet");
  // An unchanged count shows that the save was reported in the footer alone.
  EXPECT_EQ(dialogs_.shown.size(), boxes);
  EXPECT_EQ(base::load_settings(rt_.paths.settings_path)["theme"], "dark");

  // Bad numbers stop the apply and keep the dialog dirty; good ones are bounded.
  d->network_delay->set_value_text("viel");
  // One unreadable number holds back the whole apply, with the same message that read_values
  // returns for it.
  EXPECT_FALSE(d->apply_changes(true));
  EXPECT_EQ(dialogs_.shown.back(), "error|Kestrelynx Pro|Bitte prüfe die numerischen Eingaben.");
  EXPECT_TRUE(d->dirty());
  // The same bounds as in SettingsValues, this time followed through to the file: 12.7 is stored
  // as 12 and 5 as 30.
  d->network_delay->set_value_text("12.7");
  d->monitor_interval->set_value_text("5");
  ASSERT_TRUE(d->apply_changes(true));
  EXPECT_EQ(dialogs_.shown.back(), "info|Kestrelynx Pro|Die Einstellungen wurden gespeichert.");
  auto saved = base::load_settings(rt_.paths.settings_path);
  EXPECT_EQ(saved["network_delay_ms"], 12);
  EXPECT_EQ(saved["monitor_interval"], 30);
  // Settings have been saved twice by now. Had saving alone triggered the service actions, they
  // would show up here.
  EXPECT_TRUE(service.taken().empty());  // the service switch never changed

  // Switching the service on runs its actions in the background and records them.
  d->service_enabled->setChecked(true);
  ASSERT_TRUE(d->apply_changes(false));
  EXPECT_EQ(str(d->status->text()), "Einstellungen gespeichert – Systemdienst wird im Hintergrund angepasst …");
  // The final text appears once the background work has reported back, so it is awaited; the line
  // above checks the interim text that stands there right after the call.
  ASSERT_TRUE(wait_until([&] { return str(d->status->text()) == "Einstellungen und Systemdienst aktualisiert"; }));
  // The comparison includes the order: the service is stopped before it is installed again, and
  // started last.
  EXPECT_EQ(service.taken(), (std::vector<std::string>{"stop", "install", "start"}));
  EXPECT_EQ(base::load_settings(rt_.paths.settings_path)["_service_applied"], true);

  // A password: asked when the dialog opens next, one attempt.
  dialogs_.texts = {QString("geheim")};
  d->set_password();
  EXPECT_EQ(str(d->password_state->text()), "Passwortschutz aktiv");
  d->accept();  // dirty: applied without a box
  EXPECT_FALSE(base::load_settings(rt_.paths.settings_path)["settings_password"].get<std::string>().empty());
  // A closed dialog remains a child of the window until the event loop has deleted it. Without
  // this pause the next open() could find the old dialog and pass for the wrong reason.
  QTest::qWait(10);
  ASSERT_FALSE(app_->findChild<ui::SettingsDialog*>());

  // With no answer left the prompt counts as cancelled, which is treated like a wrong password: no
  // dialog, and the same message.
  dialogs_.texts.clear();  // cancelled prompt
  EXPECT_FALSE(open());
  EXPECT_EQ(dialogs_.shown.back(), "error|Kestrelynx Pro|Falsches Passwort");
  dialogs_.texts = {QString("falsch")};
  EXPECT_FALSE(open());
  EXPECT_EQ(dialogs_.shown.back(), "error|Kestrelynx Pro|Falsches Passwort");
  // The folder dialog stands behind the same password and returns null when it is not given.
  EXPECT_FALSE(app_->manage_folders());
  dialogs_.texts = {QString("geheim")};
  d = open();
  ASSERT_TRUE(d);
  // The prompt itself is the last entry, so no error box followed the right password; "masked"
  // records that the typed text was hidden.
  EXPECT_EQ(dialogs_.shown[dialogs_.shown.size() - 1], "text|Kestrelynx Pro|Passwort für Einstellungen:|masked");

  // Leaving with changes asks; "cancel" stays, "no" drops them.
  d->ocr_language->setText("fra");
  // -1 stands for the cancel button and 0 for no.
  dialogs_.yes_no_cancel = -1;
  d->reject();
  EXPECT_TRUE(d->isVisible());
  dialogs_.yes_no_cancel = 0;
  d->reject();
  QTest::qWait(10);
  // "fra" was typed but dropped, so the file still holds the value from before.
  EXPECT_EQ(base::load_settings(rt_.paths.settings_path)["ocr_language"], "deu+eng");
}

// Edits stay in the dialog's own list until "Speichern". The steps cover a duplicate, a cancelled
// chooser, removal without a selection, a save that fails, the same save repeated, and an empty
// list.
TEST_F(Window, FolderDialogAddsRemovesAndSaves) {
  const fs::path extra = dir_ / "Weitere Akten";
  fs::create_directories(extra);
  QDialog* d = app_->manage_folders(nullptr, true);
  ASSERT_TRUE(d);
  auto* list = d->findChild<QListWidget*>("folder_list");
  auto button = [&](const char* text) {
    for (auto* b : d->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    // The cast is needed: a bare nullptr would give the lambda a second return type and it would
    // not compile.
    return static_cast<QPushButton*>(nullptr);
  };
  ASSERT_EQ(list->count(), 1);
  // The ellipsis marks a folder whose state is not known yet; after the saved list has been
  // checked the same row reads "● … [online]".
  EXPECT_EQ(str(list->item(0)->text()), "… " + docs_.string() + "   [nicht geprüft]");

  // The same folder twice, once with a trailing slash. The slash is taken off when it is added, so
  // the second entry is recognised as a duplicate and the list stays at two. The third click finds
  // no answer left, which acts as a cancelled chooser.
  dialogs_.files = {QString::fromStdString(extra.string() + "/"), QString::fromStdString(extra.string())};
  button("Hinzufügen")->click();
  button("Hinzufügen")->click();  // the same folder again
  button("Hinzufügen")->click();  // chooser cancelled
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(str(list->item(1)->text()), "… " + extra.string() + "   [nicht geprüft]");
  EXPECT_TRUE(list->item(1)->isSelected());
  EXPECT_EQ(dialogs_.shown.back(), "folder|Index-Ordner auswählen");  // and no UNC message

  list->clearSelection();
  // Removing without a selection must leave the list alone and not fall back to some current row.
  button("Entfernen")->click();  // nothing selected
  EXPECT_EQ(list->count(), 2);
  list->item(0)->setSelected(true);
  button("Entfernen")->click();
  ASSERT_EQ(list->count(), 1);

  // A list that cannot be saved does not replace the window's either.
  fs::remove(rt_.paths.settings_path);
  // Puts a folder with a file in it where the settings file belongs, so the save fails whatever
  // rights the account has; a read-only flag would not stop an administrator.
  testkit::write_file(rt_.paths.settings_path / "sperre", "x");
  button("Speichern")->click();
  EXPECT_EQ(dialogs_.shown.back().rfind("error|Kestrelynx Pro|Die Index-Ordner konnten nicht gespeichert werden:\n", 0), 0u);
  // The dialog already lists the other folder, but the window keeps the old one, so what it shows
  // and what is stored cannot drift apart.
  EXPECT_EQ(app_->index_folders(), std::vector<std::string>{docs_.string()});
  fs::remove_all(rt_.paths.settings_path);
  // Still open, so the same edit can be saved again once the obstacle is gone.
  ASSERT_TRUE(d->isVisible());

  button("Speichern")->click();
  EXPECT_EQ(base::load_settings(rt_.paths.settings_path)["index_folders"], base::Settings::array({extra.string()}));
  // One entry stands ahead of the folders in the search's folder box, so a single folder makes two
  // items and sits at index 1.
  EXPECT_EQ(app_->search().ff->count(), 2);
  EXPECT_EQ(str(app_->search().ff->itemText(1)), extra.string());
  // This text comes after the folder has been checked, which happens after the save, so it is
  // awaited.
  EXPECT_TRUE(wait_until([&] { return str(app_->status_label()->text()) == "Bereit · Index-Ordner: 1 online · 0 offline"; }));

  // Saving an empty list is allowed and checked like any other.
  d = app_->manage_folders(nullptr, true);
  list = d->findChild<QListWidget*>("folder_list");
  EXPECT_EQ(str(list->item(0)->text()), "● " + extra.string() + "   [online]");
  list->item(0)->setSelected(true);
  button("Entfernen")->click();
  button("Speichern")->click();
  EXPECT_EQ(base::load_settings(rt_.paths.settings_path)["index_folders"], base::Settings::array());
  EXPECT_TRUE(wait_until([&] { return str(app_->status_label()->text()) == "Bereit · keine Index-Ordner konfiguriert"; }));
}

// Checks the status window's text helpers without a window: shortening of long paths, the tail of
// a log, and the lines made from a status record and a lock record.
TEST(StatusWindowTexts, CompactPathsTailsAndTexts) {
  const std::string a(120, 'a'), b(80, 'b');
  // 200 characters become the first 50, the separator and the last 50, so both the start of the
  // path and the file name stay readable. The next line holds the limit: 105 characters pass
  // unchanged.
  EXPECT_EQ(ui::compact_path(a + b), std::string(50, 'a') + " … " + std::string(50, 'b'));
  EXPECT_EQ(ui::compact_path(std::string(105, 'x')), std::string(105, 'x'));
  // A limit counted in bytes would shorten this text and could cut a two-byte character in half.
  std::string umlauts;
  for (int i = 0; i < 105; ++i) umlauts += "ä";  // 210 bytes, 105 characters
  EXPECT_EQ(ui::compact_path(umlauts), umlauts);

  TempDir dir;
  // A missing file gives no value, which callers can tell apart from an empty log.
  EXPECT_FALSE(ui::tail_lines(dir / "fehlt.log", 120));
  testkit::write_file(dir / "kurz.log", "eins\r\nzwei\ndrei\n");
  // Windows line ends become plain ones and the final break is dropped, so it does not count as an
  // empty last line.
  EXPECT_EQ(ui::tail_lines(dir / "kurz.log", 120), "eins\nzwei\ndrei");
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "Zeile " + std::to_string(i) + " " + std::string(100, 'x') + "\n";
  big += "letzte \xff Zeile";  // no final break, one bad byte
  testkit::write_file(dir / "lang.log", big);
  auto tail = ui::tail_lines(dir / "lang.log", 120);
  ASSERT_TRUE(tail);
  // 120 lines are joined by 119 breaks: the unfinished last line and the 119 before it, numbers
  // 2881 to 2999.
  EXPECT_EQ(std::count(tail->begin(), tail->end(), '\n'), 119);
  EXPECT_EQ(tail->rfind("Zeile 2881 ", 0), 0u);
  // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD and the rest of the line is
  // kept.
  EXPECT_EQ(tail->substr(tail->rfind('\n') + 1), "letzte \xEF\xBF\xBD Zeile");

  using J = nlohmann::ordered_json;
  // A lock record means that somebody is indexing, and its owner goes into the title. The status
  // record has no finishing time, which must read as "noch nicht vorhanden" while the next run is
  // still shown.
  const coord::LockRecord service{"Windows-Dienst", 1, "pc", "x"};
  auto t = ui::status_texts(J{{"current_file", "NEU: a.pdf"}, {"checked", 12}, {"changed", 3}, {"failed", 1},
                              {"next_run_at", "2026-12-15T11:00:00"}},
                            service, "Systemdienst: aktiv", "service");
  EXPECT_EQ(t.title, "Indexierung läuft – Windows-Dienst");
  EXPECT_EQ(t.detail, "Betriebsart: Windows-Systemdienst");
  EXPECT_EQ(t.activity, "Aktuelle Aktivität: NEU: a.pdf");
  EXPECT_EQ(t.metrics, "Geprüft: 12   |   Geändert: 3   |   Fehler: 1");
  EXPECT_EQ(t.next_run, "Letzter Abschluss: noch nicht vorhanden   |   Nächster Lauf: 2026-12-15T11:00:00");
  // No lock and an empty record: the counters read 0 and the activity gets a text of its own, so
  // nothing in the window is left blank.
  t = ui::status_texts(J::object(), std::nullopt, "Systemdienst: aktiv", "gui");
  EXPECT_EQ(t.title, "Lokaler GUI-Modus bereit");
  EXPECT_EQ(t.detail, "Betriebsart: lokal über die GUI");
  EXPECT_EQ(t.activity, "Aktuelle Aktivität: Keine aktive Verarbeitung");
  EXPECT_EQ(t.metrics, "Geprüft: 0   |   Geändert: 0   |   Fehler: 0");
  // The same input with the service as engine: the title now repeats the service's state, which
  // the local mode above ignores.
  EXPECT_EQ(ui::status_texts(J::object(), std::nullopt, "Systemdienst: aktiv", "service").title, "Systemdienst: aktiv");
}

// Opens the status window by a click on the card's badge, then lets a lock and a status record
// held by the test itself play the service. The last steps use the window's buttons in both engine
// modes, including a command that fails.
TEST_F(Window, StatusWindowFromTheCard) {
  QTest::mouseClick(app_->card().badge_label, Qt::LeftButton);
  auto* w = app_->findChild<ui::IndexStatusWindow*>();
  ASSERT_TRUE(w);
  EXPECT_EQ(str(w->title->text()), "Lokaler GUI-Modus bereit");
  EXPECT_EQ(w->size(), QSize(900, 650));
  EXPECT_TRUE(w->log->toPlainText().contains("Tesseract-Erkennung"));  // the log's tail

  // The service indexes: the next refresh follows its lock and record.
  coord::IndexRunLock service("Windows-Dienst", rt_.paths.index_lock_path);
  ASSERT_TRUE(service.acquire());
  coord::write_runtime_status(rt_.paths.service_status_path, {{"current_file", "NEU: b.pdf"}, {"checked", 7}});
  // The window notices the lock at its next refresh, not through a signal, hence the longer limit
  // of 5000 ms.
  ASSERT_TRUE(wait_until([&] { return str(w->title->text()) == "Indexierung läuft – Windows-Dienst"; }, 5000));
  // The record names only "checked"; counters that are absent read as 0.
  EXPECT_EQ(str(w->metrics->text()), "Geprüft: 7   |   Geändert: 0   |   Fehler: 0");
  // Released before the button is tried, so the lock cannot be the reason why nothing starts.
  service.release();

  w->trigger_button->click();  // no root checked yet: nothing starts, and the title does not claim it
  EXPECT_FALSE(app_->indexer().indexing);
  EXPECT_NE(str(w->title->text()), "Lokale Indexierung wurde gestartet");

  // With this engine the button starts no local run; it leaves a trigger file for the service and
  // says that the run was requested.
  app_->settings()["index_engine"] = "service";
  w->trigger_button->click();
  EXPECT_TRUE(fs::exists(rt_.paths.service_trigger_path));
  EXPECT_EQ(str(w->title->text()), "Sofortlauf wurde angefordert");

  // Only the command is replaced. Its exception arises during the service action and must end up
  // as text in the title instead of escaping.
  app_->context().service_control.command = [](const std::string&) {
    throw std::runtime_error("Administratorrechte wurden benötigt oder der Dienstbefehl ist fehlgeschlagen.");
  };
  w->stop_button->click();
  // The interim title can be read here because the result of the command arrives later through the
  // event loop.
  EXPECT_EQ(str(w->title->text()), "Dienst wird stop …");
  EXPECT_TRUE(wait_until([&] {
    return str(w->title->text()) ==
           "Fehler: Administratorrechte wurden benötigt oder der Dienstbefehl ist fehlgeschlagen.";
  }));
  w->close_button->click();
}

// Texts from outside (here a planted lock record naming its owner in markup, with an
// image on a network share) are shown as they stand, in labels and in message boxes.
TEST_F(Window, OutsideTextIsShownAsItStands) {
  const std::string owner = "<b>x</b><img src=\"//host/share/x.png\">";
  // The record names this running process, so it can pass for a live owner; a record of a process
  // that has ended might be taken for a leftover.
  nlohmann::json rec = {{"owner", owner}, {"pid", platform::current_pid()}, {"host", "x"},
                        {"started_at", "2026-01-01T00:00:00"}};
  // Added where the platform can tell the start time, since a process number alone may be reused
  // by another process.
  if (auto started = platform::process_start(platform::current_pid())) rec["process_started"] = *started;
  testkit::write_file(rt_.paths.index_lock_path, rec.dump());
  QTest::mouseClick(app_->card().badge_label, Qt::LeftButton);
  auto* w = app_->findChild<ui::IndexStatusWindow*>();
  ASSERT_TRUE(w);
  ASSERT_TRUE(wait_until([&] { return str(w->title->text()).find(owner) != std::string::npos; }, 5000))
      << str(w->title->text());
  int showing = 0;
  // Goes through every top-level window, so labels outside the status window that repeat the
  // owner's name are covered as well.
  for (QWidget* top : QApplication::topLevelWidgets())
    for (QLabel* l : top->findChildren<QLabel*>())
      if (str(l->text()).find("<b>x</b>") != std::string::npos) {
        ++showing;
        // A label's default format, AutoText, guesses from the content and would render this text
        // as markup, image included.
        EXPECT_EQ(l->textFormat(), Qt::PlainText) << str(l->text());
      }
  // Makes sure the loop found a label at all; with none showing the text, the check inside it
  // would never have run.
  EXPECT_GE(showing, 1);
  w->close_button->click();

  // The real message box, answered as soon as it shows.
  Qt::TextFormat shown = Qt::AutoText;
  // info() blocks in the message box's own event loop. The timer is set beforehand and fires
  // inside that loop, where it reads the format and closes the box; without it the test would
  // hang.
  QTimer::singleShot(0, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      shown = box->textFormat();
      box->accept();
    }
  });
  ui::QtDialogs().info(app_.get(), "Kestrelynx Pro", ui::q(owner));
  EXPECT_EQ(shown, Qt::PlainText);
}

// Builds the OCR reports from a made-up discovery and two dummy language files, so nearly all of
// it works without an installed Tesseract. The cases are a missing language, a bundled runtime, a
// system-wide one and none.
TEST(OcrDiagnostics, ReportsForEachSetUp) {
  TempDir dir;
  const fs::path tessdata = dir / "tessdata";
  // Languages are recognised by the file name, so one byte of content is enough; "osd" is listed
  // as installed although nobody asked for it.
  testkit::write_file(tessdata / "deu.traineddata", "x");
  testkit::write_file(tessdata / "osd.traineddata", "x");
  const ocr::Discovery found{"/opt/ocr/tesseract", tessdata.string()};
  const base::Settings settings = base::desktop_default_settings();
  const index::Stats stats{12, 340, 2};
  auto status = [&](const ui::OcrReport& r, const std::string& version) {
    return ui::system_status_text(r, version, stats, settings, dir / "data");
  };

  // The setting is split at the plus sign: "deu" has its file, "fra" has none and is reported as
  // missing.
  auto missing = ui::ocr_report(found, "deu+fra", false);
  EXPECT_EQ(missing.missing, std::vector<std::string>{"fra"});
  auto m = ui::ocr_check_message(missing);
  EXPECT_TRUE(m.error);
  EXPECT_EQ(m.text.rfind("Die portable OCR-Laufzeit ist vorhanden, aber folgende Sprachpakete fehlen: fra\n\n", 0), 0u);
  std::string t = status(missing, "tesseract 5.3.0");
  EXPECT_NE(t.find("\nOCR einsatzbereit: NEIN\nFehlende Pakete: fra\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\nInstallierte Sprachen: deu, osd\nBenötigte Sprachen: deu, fra\n"), std::string::npos);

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
  // Compares the full report once, so the order of the lines and the blank ones between them are
  // fixed too. 12, 340 and 2 come from the statistics above, "deu" from the language asked for.
  EXPECT_EQ(t, "Anwendung: 2.10.6\nDatenbank: OK (12 PDFs, 340 Seiten)\nMuPDF: " + pdf::mupdf_version() +
                   "\n\nOCR-Betriebsart: NICHT VERFÜGBAR\nTesseract: nicht gefunden\nSprachdaten: NICHT GEFUNDEN\n"
                   "Installierte Sprachen: keine\nBenötigte Sprachen: deu\nOCR einsatzbereit: NEIN\nFehlende Pakete: deu\n\n"
                   "OCR aktiviert: Ja\nÜberwachung: Nein\nPortable Daten: " + (dir / "data").string() +
                   "\nFehler im Index: 2");
  EXPECT_EQ(ui::ocr_check_message(none).text.rfind("Die portable OCR-Laufzeit wurde nicht gefunden.\n\n", 0), 0u);

  // The version comes from the program itself, else its path stands in.
  EXPECT_EQ(ui::ocr_version_line("/usr/bin/tesseract").rfind("tesseract ", 0), 0u);
  EXPECT_EQ(ui::ocr_version_line((dir / "kein-programm").string()), (dir / "kein-programm").string());
#ifndef _WIN32
  // A build that prints in an ANSI code page: the bytes that are not UTF-8 are left out.
  const fs::path ansi = dir / "tesseract-ansi";
  // The shell's printf turns the octal escape into the single byte 0xE4, an "ä" in Windows-1252
  // but not valid UTF-8. The second line is there to show that the version is taken from the first
  // alone.
  testkit::write_file(ansi, "#!/bin/sh\nprintf 'tesseract 5.3.0 (Ver\\344nderung)\\nzweite Zeile\\n'\n");
  // The script can only be started with the execute permission, which a freshly written file does
  // not normally have.
  fs::permissions(ansi, fs::perms::owner_all);
  EXPECT_EQ(ui::ocr_version_line(ansi.string()), "tesseract 5.3.0 (Vernderung)");
#endif
}

// Follows the same reports through the real windows, first with a language that does not exist and
// then with one that does. The second half relies on a system-wide Tesseract with German data on
// the test machine.
TEST_F(Window, SystemStatusWindowAndOcrCheck) {
  app_->settings()["ocr_language"] = "deu+xyz";
  app_->system_status();
  ui::SystemStatusWindow* w = nullptr;
  // The window is created after its figures have been gathered, so the condition looks for it
  // again on each turn and keeps the pointer once it is there.
  ASSERT_TRUE(wait_until([&] { return (w = app_->findChild<ui::SystemStatusWindow*>()) != nullptr; }));
  const std::string t = str(w->text->toPlainText());
  EXPECT_EQ(t.rfind("Anwendung: 2.10.6\nDatenbank: OK (3 PDFs, 253 Seiten)\n", 0), 0u) << t;
  EXPECT_NE(t.find("Fehlende Pakete: xyz"), std::string::npos);
  ASSERT_TRUE(w->diagnose_button);
  w->diagnose_button->click();
  EXPECT_EQ(dialogs_.shown.back().rfind("error|Kestrelynx Pro|Die portable OCR-Laufzeit ist vorhanden, aber folgende "
                                        "Sprachpakete fehlen: xyz", 0),
            0u);

  app_->settings()["ocr_language"] = "deu";
  app_->install_ocr();
  EXPECT_EQ(dialogs_.shown.back().rfind("info|Kestrelynx Pro|OCR ist vollständig eingerichtet.\n\nBetriebsart: systemweit\n", 0), 0u)
      << dialogs_.shown.back();
}

// Runs the update dialog against a local HTTPS server: no newer version, a wrong checksum, a
// hand-over to the service, an altered manifest and two overlapping downloads. Each step publishes
// its manifest before opening a dialog. The counts of ended programs and log lines run across all
// steps, so a new step in between may change them.
TEST_F(Window, UpdateDialogChecksDownloadsAndHandsOver) {
  testkit::HttpsServer server;
  std::string package(600000, '\0');
  // Bytes that change from one to the next (1, 14, 27 …), so lost or shifted pieces of the
  // download would show in the checksum.
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 13 + 1);
  server.put("Kestrelynx-Pro-2.11.0.exe", package);
  testkit::write_file(dir_ / "paket.bin", package);
  const std::string digest = update::sha256_file(dir_ / "paket.bin");

  testkit::ReleaseKey key;
  // The maker's signed manifest for version 2.11.0 (or another) with this digest.
  auto signed_manifest = [&](const std::string& version, const std::string& sha, const nlohmann::json& more = {}) {
    testkit::ReleaseSpec r;
    r.version = version;
    r.file = "Kestrelynx-Pro-2.11.0.exe";
    r.sha256 = sha;
    r.size = package.size();
    nlohmann::json j = nlohmann::json::parse(testkit::manifest_json(r));
    // Extra members go in before signing, so the signature covers them; when left out, the loop
    // has nothing to do.
    for (auto& [k, v] : more.items()) j[k] = v;
    // The signature covers bytes, not meaning: the text signed here and the one returned must come
    // from the same compact dump.
    server.put("update.json.minisig", key.sign(j.dump(), testkit::trusted_comment(r)));
    return j.dump();
  };
  int ended = 0;
  std::vector<fs::path> opened;
  bool service_running = true;
  std::string base = "/update/";
  // The hooks are made by a function that holds references to the locals above. A changed base
  // address therefore counts from the next call on, and service_running is read when the dialog
  // asks.
  app_->update_hooks = [&] {
    ui::UpdateHooks h;
    h.endpoint = server.update_endpoint({key.public_key()});
    h.endpoint.base_url = server.url(base);
    h.service_running = [&] { return service_running; };
    // The other two ways to install fail when taken, so the hand-over below can succeed through
    // the service alone.
    h.start_msi = [](const fs::path&) { FAIL() << "no installer package here"; };
    h.start_elevated = [](const fs::path&, const update::Offer&) { throw std::runtime_error("nicht in diesem Test"); };
    h.open_folder = [&](const fs::path& f) { opened.push_back(f); };
    h.end_application = [&] { ++ended; };
    return h;
  };
  auto check = [&](const std::string& manifest) {
    server.put("update.json", manifest);
    auto* d = static_cast<ui::UpdateDialog*>(app_->check_updates());
    // "Abbrechen" marks a check in progress. A different label means that it has ended, with an
    // offer or without, and so serves as the signal for all cases.
    EXPECT_EQ(str(d->close_button->text()), "Abbrechen");
    EXPECT_TRUE(wait_until([&] { return str(d->close_button->text()) != "Abbrechen"; }));
    return d;
  };
  const fs::path target = rt_.paths.data_dir / "updates" / "Kestrelynx-Pro-2.11.0.exe";

  // The offered version equals the installed one; the signature is valid, but there is nothing to
  // offer.
  auto* d = check(signed_manifest("2.10.6", digest));
  EXPECT_EQ(str(d->status->text()), "Kestrelynx Pro ist aktuell. Installierte Version: 2.10.6");
  EXPECT_EQ(str(d->close_button->text()), "Schließen");
  d->close();

  // A checksum that does not match: nothing is kept.
  d = check(signed_manifest("2.11.0", std::string(64, '0')));
  ASSERT_TRUE(d->download_button->isVisible());
  d->download_button->click();
  ASSERT_TRUE(wait_until([&] { return str(d->status->text()).rfind("Update konnte nicht heruntergeladen werden:\n", 0) == 0; }));
  EXPECT_NE(str(d->status->text()).find("SHA-256-Prüfsumme stimmt nicht überein."), std::string::npos);
  EXPECT_FALSE(fs::exists(target));
  d->close();

  // Verified, and the service runs: it gets the request and the program ends shortly after.
  d = check(signed_manifest("2.11.0", "SHA256:" + digest, {{"notes", "Schnellere Suche"}, {"required", true}}));
  EXPECT_EQ(str(d->status->text()), "Neue Version 2.11.0 verfügbar. Installiert: 2.10.6.\n\nSchnellere Suche\n\n"
                                    "Dieses Update wurde als erforderlich markiert.");
  EXPECT_EQ(str(d->close_button->text()), "Später");
  d->download_button->click();
  ASSERT_TRUE(wait_until([&] { return ended == 1; }));
  EXPECT_EQ(dialogs_.shown.back(), "ask|Kestrelynx Pro|Das Update wurde erfolgreich heruntergeladen und geprüft.\n\n"
                                   "Jetzt installieren und die Anwendung schließen?");
  EXPECT_EQ(str(d->status->text()), "Update wird vom Windows-Dienst installiert …");
  EXPECT_EQ(testkit::read_file(target), package);
  // Two files make up the hand-over: the request itself and the trigger that the status window
  // also uses for an immediate run.
  EXPECT_TRUE(fs::exists(rt_.paths.update_service_request_path));
  EXPECT_TRUE(fs::exists(rt_.paths.service_trigger_path));
  d->close();

  // A manifest changed after it was signed offers nothing.
  fs::remove(rt_.paths.update_service_request_path);
  const std::string genuine = signed_manifest("2.11.0", digest);
  // Puts one space before the closing brace. As JSON the manifest says the same as before, but its
  // bytes differ from the signed ones, and that has to be enough to refuse it.
  d = check(genuine.substr(0, genuine.size() - 1) + " }");
  EXPECT_EQ(str(d->status->text()).rfind("Update-Prüfung fehlgeschlagen:\nDie Signatur passt nicht zur Update-Information", 0), 0u)
      << str(d->status->text());
  EXPECT_FALSE(d->download_button->isVisible());
  // Still the one hand-over from the step before.
  EXPECT_EQ(ended, 1);
  d->close();

  // A download goes on after its dialog closed; a second one waits for it to end.
  base = "/slow/";
  // The file from the earlier step has to go, or the wait below would be met before the new
  // download ended.
  fs::remove(target);
  d = check(signed_manifest("2.11.0", digest));
  d->download_button->click();
  d->close();
  d = check(signed_manifest("2.11.0", digest));
  d->download_button->click();
  EXPECT_EQ(str(d->status->text()), "Ein Update wird bereits heruntergeladen. Bitte warten, bis der Download beendet ist.");
  ASSERT_TRUE(wait_until([&] { return fs::exists(target); }));
  EXPECT_EQ(update::sha256_file(target), digest);
  // The file can be in place before the GUI thread has handled the end of the download; a click in
  // between might be turned away again as already downloading.
  QTest::qWait(50);
  service_running = false;  // the second download may go now; it ends at the question
  // Answering no to the install question leaves the checked file where it is, and the status text
  // says that it was downloaded.
  dialogs_.answer = false;
  d->download_button->click();
  ASSERT_TRUE(wait_until([&] { return str(d->status->text()).rfind("Update 2.11.0 wurde heruntergeladen.", 0) == 0; }));
  EXPECT_EQ(update::sha256_file(target), digest);
  d->close();

  // One failed download and one hand-over above: one log line each.
  const std::string log = testkit::read_file(rt_.paths.log_file);
  for (const std::string line : {"| ERROR | Update-Download fehlgeschlagen\n",
                                 "| INFO | Update an privilegierten Windows-Dienst übergeben: 2.11.0\n"}) {
    size_t n = 0;
    // Searches on from just behind the start of each match, so an event logged twice is counted
    // twice.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    EXPECT_EQ(n, 1u) << line;
  }
}

// Valid JSON with values of the wrong type: the theme falls back to the light one, while a
// password that is no text keeps the settings closed instead of counting as no password.
TEST(WindowStart, HandEditedSettingsOfTheWrongTypeNeverCrashOrOpen) {
  TempDir dir;
  base::Runtime rt = startup_in(dir.path());
  testkit::write_file(rt.paths.settings_path, "{\"theme\": null, \"settings_password\": 5}");
  ScriptedDialogs dialogs;
  ui::App window(app::desktop_parts(rt), dialogs, false);
  EXPECT_EQ(window.theme(), "light");
  // The same digit as the number in the file, so comparing it as text would let this entry in.
  dialogs.texts = {QString("5")};
  EXPECT_FALSE(window.authorize());  // no hash: no entry can match
  EXPECT_EQ(dialogs.shown.back(), "error|Kestrelynx Pro|Falsches Passwort");
}

// Makes pictures of the window in both themes from ten invoices, two for each of five firms, whose
// umlauts also go into the folder names. The files are indexed before a window opens, so the
// search can find them at once.
TEST(WindowLook, ScreenshotWithResultsAndPreview) {
  TempDir dir;
  const char* firms[] = {"Müller GmbH", "Schäfer & Söhne", "Bäckerei Wolff", "Krause Elektro", "Jäger Bau AG"};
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
  const std::string folders = "\"index_folders\": [\"" + (dir / "Kunden").string() + "\"]";
  testkit::write_file(rt.paths.settings_path, "{" + folders + "}");
  ScriptedDialogs dialogs;
  ui::App window(app::desktop_parts(rt), dialogs, true);
  window.resize(1450, 850);
  window.show();
  window.search().entry->setText("rechnung 2024");
  window.search().run(true);
  ASSERT_TRUE(wait_until([&] { return window.results().row_count() == 10; }));
  select_row(window, 2);
  ASSERT_TRUE(wait_until([&] { return window.preview().title->text().contains("Seite 1"); }));
  // The result is not checked on purpose of the wait: it gives the label time to read ready for
  // the picture, and running out of time does not fail the test.
  wait_until([&] { return window.search_index_label()->text().contains("bereit"); });
  fs::create_directories(QDir::currentPath().toStdString() + "/screenshots");
  EXPECT_TRUE(window.grab().save(QDir::currentPath() + "/screenshots/main-window-light.png"));

  testkit::write_file(rt.paths.settings_path, "{\"theme\": \"dark\", " + folders + "}");
  // A second window is built because the theme is taken from the settings when a window starts.
  ui::App dark(app::desktop_parts(rt), dialogs, false);
  dark.resize(1450, 850);
  dark.show();
  EXPECT_EQ(dark.colors().bg, "#111318");
  // Reports the root as unavailable for the two "Müller" files and as available for the other
  // eight, so the dark picture shows both states.
  dark.context().root_state_for_path = [&](const std::string& p) { return std::optional<bool>(p.find("Müller") == std::string::npos); };
  dark.search().entry->setText("rechnung 2024");
  dark.search().run(true);
  ASSERT_TRUE(wait_until([&] { return dark.results().row_count() == 10; }));
  select_row(dark, 0);
  ASSERT_TRUE(wait_until([&] { return dark.preview().title->text().contains("Seite 1"); }));
  EXPECT_TRUE(dark.grab().save(QDir::currentPath() + "/screenshots/main-window-dark.png"));
}


TEST(WindowStart, ADamagedSettingsFileIsKeptAndNamed) {
  TempDir dir;
  base::Runtime rt = startup_in(dir.path());
  // The comma between the two members is missing, so the text cannot be parsed, though a person
  // could still repair it by hand.
  const std::string typo = "{\"theme\": \"dark\" \"index_folders\": []}";
  testkit::write_file(rt.paths.settings_path, typo);
  ScriptedDialogs dialogs;
  ui::App window(app::desktop_parts(rt), dialogs, false);
  window.show();
  // The warning is not expected right after show(); it may come through the event loop.
  ASSERT_TRUE(wait_until([&] { return !dialogs.shown.empty(); }));
  const std::string said = dialogs.shown.back();
  EXPECT_EQ(said.rfind("warning|Kestrelynx Pro|Die Einstellungsdatei „settings.json“ ist nicht lesbar", 0), 0u) << said;
  const size_t at = said.find("„settings.json.defekt-");
  ASSERT_NE(at, std::string::npos) << said;
  // Cuts the name of the copy out of the message, between the German quotation marks. The opening
  // mark takes several bytes in UTF-8, so its length is measured instead of assumed to be 1.
  const std::string copy = said.substr(at + std::string("„").size(), said.find("“", at) - at - std::string("„").size());
  // The copy lies beside the settings file and holds the same bytes, so nothing the user wrote is
  // lost.
  EXPECT_EQ(testkit::read_file(rt.paths.settings_path.parent_path() / copy), typo);
  EXPECT_NE(testkit::read_file(rt.paths.log_file).find("wurde als"), std::string::npos);
}

// Qt's own dialogs and buttons speak German in a German program.
TEST(WindowStart, QtsOwnDialogsSpeakGerman) {
  QTranslator* german = ui::install_german_qt_texts(*QCoreApplication::instance());
  ASSERT_NE(german, nullptr);
  QDialogButtonBox buttons(QDialogButtonBox::Cancel | QDialogButtonBox::Yes | QDialogButtonBox::No);
  EXPECT_EQ(str(buttons.button(QDialogButtonBox::Cancel)->text()), "Abbrechen");
  // The ampersand marks the letter used as keyboard shortcut and is not shown on the button.
  EXPECT_EQ(str(buttons.button(QDialogButtonBox::Yes)->text()), "&Ja");
  QFileDialog dialog(nullptr, "Ordner wählen");
  // The system's own chooser has no Qt labels to look at; Qt's dialog is needed to see its
  // translated texts.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setFileMode(QFileDialog::Directory);
  std::vector<std::string> labels;
  for (QLabel* l : dialog.findChildren<QLabel*>()) labels.push_back(str(l->text()));
  EXPECT_NE(std::find(labels.begin(), labels.end(), "Suchen in:"), labels.end()) << ::testing::PrintToString(labels);
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "Look in:"), labels.end());
  // The translator acts on the whole application, which other tests share. It is taken out first
  // and then deleted, as the test owns it.
  QCoreApplication::removeTranslator(german);
  delete german;
}

// A new user's first start: the empty list says what to do, "Ordner hinzufügen …" opens
// the folder chooser at once, and the folder is read in and searchable.
TEST(WindowStart, AFirstRunLeadsToTheFirstFolder) {
  TempDir dir;
  base::Runtime rt = startup_in(dir.path());
  testkit::write_text_pdf(dir / "Akten" / "Mietvertrag.pdf", {"Mietvertrag über die Wohnung"});
  ScriptedDialogs dialogs;
  ui::App window(app::desktop_parts(rt), dialogs, true);
  window.resize(1200, 800);
  window.show();
  ASSERT_TRUE(wait_until([&] { return window.first_run_panel()->isVisible(); }));
  EXPECT_TRUE(window.add_folder_button()->isVisible());
  EXPECT_FALSE(window.results().view->isVisible());

  // Indexing without a folder must explain itself in a message and not start an empty run.
  window.indexer().index_button->click();
  ASSERT_FALSE(dialogs.shown.empty());
  EXPECT_EQ(dialogs.shown.back().rfind("info|Kestrelynx Pro|Es ist noch kein Ordner eingerichtet.", 0), 0u)
      << dialogs.shown.back();

  // The scripted chooser takes its answer from this list, so the folder goes in before the click.
  dialogs.files.push_back(QString::fromStdString((dir / "Akten").string()));
  window.first_run_button()->click();
  EXPECT_EQ(dialogs.shown.back(), "folder|Ordner hinzufügen");
  EXPECT_FALSE(window.first_run_panel()->isVisible());
  EXPECT_FALSE(window.add_folder_button()->isVisible());
  EXPECT_TRUE(window.results().view->isVisible());
  const auto saved = base::load_settings(rt.paths.settings_path)["index_folders"];
  ASSERT_EQ(saved.size(), 1u);
  // Checked and read in by itself.
  ASSERT_TRUE(wait_until([&] { return str(window.stats_label()->text()).rfind("1 PDFs", 0) == 0; }, 30000))
      << str(window.stats_label()->text()) << " / " << str(window.status_label()->text());
  // The word index's line counts the new page too.
  EXPECT_TRUE(wait_until([&] { return str(window.search_index_label()->text()).find("· 1 Seiten") != std::string::npos; }))
      << str(window.search_index_label()->text());
}
