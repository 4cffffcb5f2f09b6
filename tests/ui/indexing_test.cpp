// Indexing from the window, the watchers, the status card and the background checks.
#include "tests/ui/window_fixture.h"

TEST_F(WindowIndexing, RunPausesYieldsToSearchAndFinishes) {
  start_paused();
  EXPECT_EQ(str(app_->indexer().pause_button->text()), "Fortsetzen");
  EXPECT_EQ(str(app_->status_label()->text()), "Indexierung pausiert");
  EXPECT_FALSE(app_->indexer().index_button->isEnabled());
  EXPECT_TRUE(app_->indexer().cancel_button->isEnabled());
  ASSERT_TRUE(lock());
  EXPECT_EQ(lock()->owner, "GUI");
  // The run's worker writes the record as it starts.
  EXPECT_TRUE(wait_until([&] { return coord::read_runtime_status(rt_.paths.service_status_path).value("owner", "") == "GUI"; }));
  app_->card().refresh();
  EXPECT_EQ(app_->card().badge, "● GUI indexiert");
  EXPECT_EQ(str(app_->card().detail_label->text()), app_->card().detail);
  EXPECT_EQ(app_->card().badge_label->property("status").toString(), "yellow");
  search("rechnung");  // a search while paused still answers
  EXPECT_EQ(rows(), 2);

  app_->indexer().pause_button->click();
  EXPECT_EQ(str(app_->indexer().pause_button->text()), "Pause");
  EXPECT_TRUE(wait_until([&] { return str(app_->status_label()->text()).rfind("Ordner 1/1: ", 0) == 0; }));
  EXPECT_NE(str(app_->status_label()->text()).find(" | lokal | "), std::string::npos);
  ASSERT_TRUE(finished());
  EXPECT_EQ(str(app_->status_label()->text()).rfind("Fertig: 9 geprüft, 6 neu/geändert, 3 unverändert, 0 Fehler, ", 0), 0u)
      << str(app_->status_label()->text());
  EXPECT_FALSE(lock());
  EXPECT_TRUE(app_->indexer().index_button->isEnabled());
  EXPECT_FALSE(app_->indexer().pause_button->isEnabled());
  EXPECT_EQ(str(app_->stats_label()->text()), "9 PDFs | 259 Seiten | 0 Fehler");
  auto status = coord::read_runtime_status(rt_.paths.service_status_path);
  EXPECT_EQ(status["state"], "idle");
  EXPECT_EQ(status["changed"], 6);
  EXPECT_FALSE(status["last_finished_at"].get<std::string>().empty());
  search("vertrag");
  EXPECT_EQ(rows(), 6);
}

// A run that fails: by the time the window shows the error, the run has written its last
// record and given the lock back, so a new run can start at once.
TEST_F(WindowIndexing, FailedRunIsOverWhenItsErrorShows) {
  app_->context().settings["index_batch_limit"] = "viele";  // the run cannot read its limits
  app_->settings_changed();
  app_->indexer().index_button->click();
  ASSERT_TRUE(finished());
  ASSERT_FALSE(dialogs_.shown.empty());
  EXPECT_EQ(dialogs_.shown.back().rfind("error|Kestrelynx Pro|", 0), 0u) << dialogs_.shown.back();
  EXPECT_FALSE(lock());
  const auto status = coord::read_runtime_status(rt_.paths.service_status_path);
  EXPECT_EQ(status["state"], "idle");
  EXPECT_FALSE(status.value("last_error", "").empty());
  EXPECT_TRUE(app_->indexer().index_button->isEnabled());
}

TEST_F(WindowIndexing, CancelWhilePausedAndCloseDuringARun) {
  start_paused();
  app_->indexer().cancel_button->click();
  EXPECT_EQ(str(app_->status_label()->text()), "Indexierung wird abgebrochen …");
  ASSERT_TRUE(finished());
  EXPECT_EQ(str(app_->status_label()->text()).rfind("Abgebrochen: ", 0), 0u) << str(app_->status_label()->text());
  EXPECT_FALSE(lock());

  // Closing during a run releases this window's lock and saves the settings.
  start_paused();
  ASSERT_TRUE(lock());
  app_->settings()["local_delay_ms"] = 7;
  app_->close();
  EXPECT_FALSE(lock());
  EXPECT_EQ(base::load_settings(rt_.paths.settings_path)["local_delay_ms"], 7);
}

TEST_F(WindowIndexing, ScanLimitEndsAPartialRun) {
  app_->settings()["index_scan_limit"] = 2;
  app_->settings()["local_delay_ms"] = 0;
  app_->settings_changed();
  app_->indexer().index_button->click();
  ASSERT_TRUE(finished());
  // It says how many files it left, and offers to go on.
  EXPECT_EQ(str(app_->status_label()->text()).rfind("Teillauf beendet: 2 geprüft, ", 0), 0u) << str(app_->status_label()->text());
  EXPECT_NE(str(app_->status_label()->text()).find(" · 4 Dateien warten noch; der nächste Lauf macht dort weiter"),
            std::string::npos)
      << str(app_->status_label()->text());
  EXPECT_EQ(str(app_->indexer().index_button->text()), "Weiter indexieren");
  // With the folder watch on, it goes on by itself after its pause, the folders unchanged.
  app_->settings()["monitor_enabled"] = true;
  app_->settings_changed();
  for (int turn = 0; turn < 6 && str(app_->indexer().index_button->text()) == "Weiter indexieren"; ++turn) {
    ASSERT_TRUE(ui::IndexController::monitor_turn(*app_->indexer().shared, *app_->context().roots)) << turn;
    app_->indexer().poll();  // the automatic start
    ASSERT_TRUE(finished()) << turn;
  }
  EXPECT_EQ(str(app_->indexer().index_button->text()), "Index aktualisieren");
  EXPECT_FALSE(ui::IndexController::monitor_turn(*app_->indexer().shared, *app_->context().roots));
  EXPECT_EQ(str(app_->stats_label()->text()).rfind("9 PDFs", 0), 0u) << str(app_->stats_label()->text());
}

TEST_F(WindowIndexing, StartsThatAreRefused) {
  // Another run holds the lock: nothing starts, the holder is named.
  {
    coord::IndexRunLock service("Windows-Dienst", rt_.paths.index_lock_path);
    ASSERT_TRUE(service.acquire());
    app_->indexer().start();
    EXPECT_FALSE(app_->indexer().indexing);
    const std::string box = dialogs_.shown.back();
    EXPECT_EQ(box.rfind("info|Kestrelynx Pro|Es läuft bereits eine Indexierung (Windows-Dienst).\nStart: 20", 0), 0u) << box;
    EXPECT_NE(box.find("\n\nEin zweiter Lauf wird nicht gestartet."), std::string::npos);
  }
  // A lock left by a process that is gone does not block.
  testkit::write_file(rt_.paths.index_lock_path,
                      "{\"owner\": \"GUI\", \"pid\": 999999999, \"host\": \"x\", \"started_at\": \"2026-01-01T00:00:00\"}");
  app_->settings()["ocr_language"] = "deu+xyz";  // but language data that is missing does
  app_->settings_changed();
  app_->indexer().start();
  EXPECT_FALSE(app_->indexer().indexing);
  EXPECT_EQ(dialogs_.shown.back(), "error|Kestrelynx Pro|Für OCR fehlen Sprachpakete: xyz");
  EXPECT_FALSE(lock());

  // No root reachable: the roots are marked offline, their pages stay searchable.
  app_->settings()["ocr_language"] = "deu";
  app_->settings()["index_folders"] = {docs_.string(), (dir_ / "fehlt").string()};
  app_->roots().reset(app_->index_folders());
  app_->indexer().start();
  EXPECT_FALSE(app_->indexer().indexing);
  EXPECT_EQ(dialogs_.shown.back(),
            "warning|Kestrelynx Pro|Kein Index-Ordner ist derzeit erreichbar. Vorhandene Treffer bleiben als offline "
            "durchsuchbar.");
  EXPECT_FALSE(lock());
  auto [hits, more] = app_->idx().search("rechnung");
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].availability, "offline");

  // Second root offline: the run covers the first alone.
  app_->settings()["local_delay_ms"] = 0;
  app_->settings_changed();
  app_->roots().check(app_->index_folders(), 60.0, &app_->idx(), app_->context().root_probe);
  app_->indexer().start();
  ASSERT_TRUE(finished());
  EXPECT_EQ(str(app_->status_label()->text()).rfind("Fertig: 9 geprüft, 6 neu/geändert", 0), 0u) << str(app_->status_label()->text());
}

TEST_F(WindowIndexing, MonitorSeesOnlyTheRootFolderItself) {
  auto& shared = *app_->indexer().shared;
  app_->settings()["monitor_enabled"] = true;
  app_->settings_changed();
  shared.set_snapshot(app_->indexer().fs_snapshot());
  EXPECT_FALSE(ui::IndexController::monitor_turn(shared, app_->roots()));

  testkit::write_text_pdf(docs_ / "Archiv/Tiefer.pdf", {"nur im Unterordner"});
  EXPECT_FALSE(ui::IndexController::monitor_turn(shared, app_->roots()));

  app_->settings()["index_engine"] = "service";
  app_->settings_changed();
  testkit::write_text_pdf(docs_ / "Direkt.pdf", {"direkt im Ordner"});
  EXPECT_FALSE(ui::IndexController::monitor_turn(shared, app_->roots()));  // the service indexes

  app_->settings()["index_engine"] = "gui";
  app_->settings_changed();
  EXPECT_TRUE(ui::IndexController::monitor_turn(shared, app_->roots()));
  EXPECT_FALSE(ui::IndexController::monitor_turn(shared, app_->roots()));  // the same change once
  ASSERT_TRUE(wait_until([&] { return app_->indexer().indexing.load(); }));  // "auto" starts a run
  ASSERT_TRUE(finished());
  EXPECT_EQ(std::count(app_->indexer().handled_events.begin(), app_->indexer().handled_events.end(), "auto"), 1);
}

TEST_F(Window, StatusCardFollowsTheServiceState) {
  EXPECT_EQ(app_->card().badge, "● Lokaler GUI-Modus");
  app_->settings()["index_engine"] = "service";
  // The card shows the answer of the previous query: off Windows there is no service.
  ASSERT_TRUE(wait_until([&] { return app_->card().service_status_text() != "Systemdienststatus wird ermittelt"; }));
  EXPECT_EQ(app_->card().service_status_text(), "Systemdienst: nur unter Windows verfügbar");
  app_->card().refresh();
  EXPECT_EQ(app_->card().badge, "● Dienst gestoppt");
  EXPECT_EQ(app_->card().detail, "In Einstellungen aktivieren oder starten");
  EXPECT_EQ(app_->card().badge_label->property("status").toString(), "red");

  // A finished service run of another version: at once the short form, then the warning.
  coord::write_runtime_status(rt_.paths.service_status_path, {{"state", "idle"},
                                                              {"last_finished_at", "2026-12-15T09:30:00"},
                                                              {"service_version", "2.9.0"},
                                                              {"service_pid", 4242},
                                                              {"service_exe", "/opt/alt/kestrelynx-pro"}});
  app_->card().refresh_now();
  EXPECT_EQ(app_->card().detail, "Letzter Lauf: 2026-12-15 09:30:00");
  app_->card().refresh();
  EXPECT_EQ(app_->card().badge, "⚠ Dienst 2.9.0 · App 2.10.6");
  EXPECT_EQ(app_->card().detail, "Falsche Dienstversion · PID 4242 · /opt/alt/kestrelynx-pro");
}

TEST(WindowWatch, CompletionCheckReactsToNewFinishedRunsOnly) {
  TempDir dir;
  const fs::path status = dir / "service_status.json";
  std::optional<platform::PathStamp> mtime;
  std::string seen;
  EXPECT_FALSE(ui::IndexController::completion_check(status, mtime, seen));  // no file yet
  coord::write_runtime_status(status, {{"state", "running"}});
  EXPECT_FALSE(ui::IndexController::completion_check(status, mtime, seen));
  coord::write_runtime_status(status, {{"state", "idle"}, {"last_finished_at", "2026-12-15T10:00:00"}});
  EXPECT_TRUE(ui::IndexController::completion_check(status, mtime, seen));
  EXPECT_FALSE(ui::IndexController::completion_check(status, mtime, seen));  // file unchanged
  coord::write_runtime_status(status, {{"current_file", "x"}});   // changed, same run
  EXPECT_FALSE(ui::IndexController::completion_check(status, mtime, seen));
  // A write of the same size needs a new tick of the file system's coarse clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  coord::write_runtime_status(status, {{"last_finished_at", "2026-12-15T10:05:00"}});
  EXPECT_TRUE(ui::IndexController::completion_check(status, mtime, seen));
}

TEST_F(Window, ClosingWithWorkersStillRunningIsSafe) {
  app_->search().entry->blockSignals(true);
  app_->search().entry->setText("protokoll");
  app_->search().run(true);
  app_->results().clear();
  app_.reset();  // the search's answer arrives after the window is gone
  QTest::qWait(500);
  SUCCEED();
}

TEST(WindowStart, BackgroundChecksShowTheirState) {
  TempDir dir;
  base::Runtime rt = startup_in(dir.path());
  ScriptedDialogs dialogs;
  {
    ui::App window(app::desktop_parts(rt), dialogs, true);
    ASSERT_TRUE(wait_until([&] { return window.search_index_label()->text().contains("bereit"); }));
    EXPECT_EQ(str(window.search_index_label()->text()), "Suchindex: ● bereit · 0 Seiten");
    ASSERT_TRUE(wait_until([&] { return window.status_label()->text().contains("keine"); }));
    EXPECT_EQ(str(window.status_label()->text()), "Bereit · keine Index-Ordner konfiguriert");
  }
  // One reachable root and one that is gone: counted, and hits under the gone one are offline.
  fs::create_directories(dir / "da");
  testkit::write_file(rt.paths.settings_path, "{\"index_folders\": [\"" + (dir / "da").string() + "\", \"" +
                                                  (dir / "weg").string() + "\"]}");
  ui::App window(app::desktop_parts(rt), dialogs, true);
  ASSERT_TRUE(wait_until([&] { return window.status_label()->text().contains("online"); }));
  EXPECT_EQ(str(window.status_label()->text()), "Bereit · Index-Ordner: 1 online · 1 offline");
  EXPECT_EQ(window.context().root_state_for_path((dir / "weg/x.pdf").string()), std::optional<bool>(false));
  EXPECT_EQ(window.context().root_state_for_path((dir / "da/x.pdf").string()), std::optional<bool>(true));
}

// The window as a user sees it after a search, saved for the README.
