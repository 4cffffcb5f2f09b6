// The preview, history and favourites, the action guard, theme and closing.
#include "tests/ui/window_fixture.h"
#include "tests/support/german_numbers.h"
#include "platform/process.h"
#include "platform/u8path.h"

#include <QScrollArea>
#include <QWheelEvent>

#include <cmath>
#include <set>

// Drives a complete window from the fixture and checks what a user would see: widget text, pixels,
// dialog boxes, and settings or log files on disk. Boxes are recorded in dialogs_.shown as
// "kind|title|text", and dialogs_.answer decides how a question is answered. Hooks in
// app_->context() are swapped for lambdas that record what would be opened. Searches fill the
// result rows, and selecting a row starts a preview that arrives later, so those checks wait for
// its title. Indexer events go the other way: they are posted first and then handled by poll().
TEST_F(Window, PreviewFramesHitsAndActionsHonourOfflineRoots) {
  search("rechnung 2024");
  ASSERT_GE(rows(), 1);
  select_row(*app_, 0);
  // The title signals that the page has arrived; the canvas is read only after it, or the pixmap
  // could still be missing.
  ASSERT_TRUE(wait_until([&] { return app_->preview().title->text().startsWith("Rechnung März.pdf – Seite 1"); }));
  QImage shot = app_->preview().canvas->pixmap().toImage();
  ASSERT_FALSE(shot.isNull());
  // The whole page fills the pane in one direction, in its proportions (612 × 792 points).
  const QSize pane = app_->preview().canvas->size() - QSize(10, 10);
  // The larger of the two ratios is the direction that limits the page. In a pane of 306 × 792 the
  // page shrinks to 306 × 396, giving ratios 1.0 and 0.5.
  EXPECT_NEAR(std::max(double(shot.width()) / pane.width(), double(shot.height()) / pane.height()), 1.0, 0.01);
  // Scales the width to a page height of 792: 306 × 396 pixels give 306 * 792 / 396 = 612. The
  // tolerance absorbs rounding to whole pixels.
  EXPECT_NEAR(shot.width() * 792.0 / shot.height(), 612.0, 3.0);
  auto is_red = [&](int x, int y) {
    const QColor c = shot.pixelColor(x, y);
    return c.red() > 200 && c.green() < 60 && c.blue() < 60;
  };
  int red = 0;
  // Steps of two in both directions look at about a quarter of the pixels; each red one adds 1.
  for (int y = 0; y < shot.height(); y += 2)
    for (int x = 0; x < shot.width(); x += 2) red += is_red(x, y);
  EXPECT_GT(red, 20);  // the words are framed in red
  // ... where the words are: the middle of the word's top and left edges, at the scale shown.
  const auto words = pdf::Document::open(docs_ / "Rechnung März.pdf").load_page(0).search("rechnung");
  ASSERT_FALSE(words.empty());
  // Pixels per point. At a height of 396 the scale is 0.5, so a word starting 100 points down has
  // its top edge at pixel 50.
  const double scale = shot.height() / 792.0;
  const int top = static_cast<int>(words[0].y0 * scale), left = static_cast<int>(words[0].x0 * scale);
  const int mid_x = static_cast<int>((words[0].x0 + words[0].x1) / 2 * scale);
  const int mid_y = static_cast<int>((words[0].y0 + words[0].y1) / 2 * scale);
  // Truncating to whole pixels can miss a thin line by one, so the neighbours on both sides count
  // too.
  EXPECT_TRUE(is_red(mid_x, top) || is_red(mid_x, top - 1) || is_red(mid_x, top + 1)) << mid_x << "," << top;
  EXPECT_TRUE(is_red(left, mid_y) || is_red(left - 1, mid_y) || is_red(left + 1, mid_y)) << left << "," << mid_y;

  app_->add_favorite();
  // Saving the same page twice must leave a single entry.
  app_->add_favorite();
  ASSERT_EQ(app_->lists().favorites->count(), 1);
  EXPECT_EQ(str(app_->lists().favorites->item(0)->text()), "Rechnung März.pdf – Seite 1");
  // No favourite is selected yet, so this ends at a hint.
  app_->lists().remove_selected_favorite();
  EXPECT_EQ(dialogs_.shown.back(), "info|Kestrelynx Pro|Bitte zuerst einen Favoriten auswählen.");
  app_->lists().favorites->setCurrentRow(0);
  // Declining the question keeps the entry; only the accepted one below removes it.
  dialogs_.answer = false;
  app_->lists().remove_selected_favorite();
  EXPECT_EQ(app_->lists().favorites->count(), 1);
  dialogs_.answer = true;
  app_->lists().remove_selected_favorite();
  EXPECT_EQ(app_->lists().favorites->count(), 0);

  std::vector<std::pair<std::string, int>> opened;
  // Stands in for the viewer and records each call. It captures the vector by reference, so opened
  // has to outlive its use.
  app_->context().open_pdf = [&](const std::string& p, int page) { opened.emplace_back(p, page); };
  app_->results().open_selected();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].second, 1);

  // A root found offline: the row is marked, no preview, no viewer.
  app_->context().root_state_for_path = [](const std::string&) { return std::optional<bool>(false); };
  // Searches again once the hook is in place, so that the new rows reflect the offline root.
  search("rechnung");
  EXPECT_EQ(cell(0, 0), "Offline");
  select_row(*app_, 0);
  // Read without waiting: the offline notice has to be there as soon as the row is selected.
  EXPECT_EQ(str(app_->preview().title->text()), "Datei derzeit offline – Vorschau nicht verfügbar");
  app_->results().open_selected();
  // Still the one entry from the online case above.
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(dialogs_.shown.back(),
            "warning|Kestrelynx Pro|Diese Datei liegt auf einem in dieser Sitzung nicht erreichbaren Speicherort.");
}

TEST_F(Window, FailingActionsShowAnErrorAndTheWindowStays) {
  search("rechnung 2024");
  ASSERT_GE(rows(), 1);
  QTreeView* view = app_->results().view;
  const QPoint hit = centre_of_row(*app_, 0);
  // Mouse events of a scroll area go to its viewport, so the click is sent there and not to the
  // view.
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, hit);
  ASSERT_TRUE(view->selectionModel()->isRowSelected(0));
  const std::string box = "error|Kestrelynx Pro|Die Aktion konnte nicht ausgeführt werden:\n";
  {
    // The favourite write meets a database busy beyond its 5 s wait.
    ExclusiveHold busy(rt_.paths.db_path);
    pick_from_context_menu(view, hit, "Als Favorit speichern");
    ASSERT_FALSE(dialogs_.shown.empty());
    // rfind with position 0 is a "starts with" test; the reason after the line break is left open.
    EXPECT_EQ(dialogs_.shown.back().rfind(box, 0), 0u) << dialogs_.shown.back();
    EXPECT_EQ(app_->lists().favorites->count(), 0);
  }
  const std::string log = testkit::read_file(rt_.paths.log_file);
  const size_t at = log.find(" | ERROR | Aktion im Fenster fehlgeschlagen\n");
  ASSERT_NE(at, std::string::npos) << log;
  // The search starts at the error found above, so an earlier log entry cannot satisfy it.
  EXPECT_NE(log.find("):\n  ", at), std::string::npos);  // the trace follows
  EXPECT_TRUE(app_->isVisible());

  // The same action works again once the database is free, and so does removing.
  pick_from_context_menu(view, hit, "Als Favorit speichern");
  ASSERT_EQ(app_->lists().favorites->count(), 1);
  app_->lists().favorites->setCurrentRow(0);
  QPushButton* remove = nullptr;
  for (auto* b : app_->findChildren<QPushButton*>())
    if (b->text() == "Aus Favoriten entfernen") remove = b;
  ASSERT_TRUE(remove);
  // Taken before the click, so that the boxes it adds can be counted.
  const size_t boxes = dialogs_.shown.size();
  {
    ExclusiveHold busy(rt_.paths.db_path);
    // The tab is brought to the front before the button gets a real mouse click; the second click
    // below relies on it too.
    app_->notebook()->setCurrentIndex(2);
    QTest::mouseClick(remove, Qt::LeftButton);
    ASSERT_EQ(dialogs_.shown.size(), boxes + 2);  // the question, then the error
    EXPECT_EQ(dialogs_.shown.back().rfind(box, 0), 0u) << dialogs_.shown.back();
    // A failed removal must not take the entry out of the visible list.
    EXPECT_EQ(app_->lists().favorites->count(), 1);
  }
  QTest::mouseClick(remove, Qt::LeftButton);
  EXPECT_EQ(app_->lists().favorites->count(), 0);
  EXPECT_TRUE(app_->isVisible());
}

TEST_F(Window, ThemeQueueAndClose) {
  app_->set_theme("dark");
  EXPECT_EQ(dialogs_.shown.back(), "info|Kestrelynx Pro|Das Farbschema wird nach dem Neustart vollständig angewendet.");
  EXPECT_EQ(base::load_settings(rt_.paths.settings_path)["theme"], "dark");
  EXPECT_EQ(app_->colors().bg, "#F4F6F8");  // the running window keeps its colours

  // Seven events become five. The first two reports merge, the one between AutoStart and RunEnded
  // stands alone, and the last two merge. Reports separated by another event are kept apart, so
  // the order survives.
  const std::vector<ui::GuiEvent> queued = {run::Progress{}, run::Progress{}, ui::AutoStart{}, run::Progress{},
                                            ui::RunEnded{},   run::Progress{}, run::Progress{}};
  for (const auto& e : queued) app_->indexer().events.post(e);
  app_->indexer().poll();  // of progress reports in a row, only the last counts
  EXPECT_EQ(app_->indexer().handled_events, (std::vector<std::string>{"progress", "auto", "progress", "done", "progress"}));

  // A failed run shows its reason (the run itself leaves the status record idle).
  app_->indexer().events.post(ui::RunFailed{"Datenbank gesperrt"});
  app_->indexer().poll();
  EXPECT_EQ(dialogs_.shown.back(), "error|Kestrelynx Pro|Datenbank gesperrt");
  // After a failure the user must be able to start another run.
  EXPECT_TRUE(app_->indexer().index_button->isEnabled());

  EXPECT_FALSE(app_->search().filter_frame->isVisible());
  app_->search().toggle_filters();
  EXPECT_TRUE(app_->search().filter_frame->isVisible());
  EXPECT_EQ(str(app_->search().filter_toggle->text()), "Filter ausblenden");

  // Sets the priority as a search would, so that closing has something to withdraw.
  coord::set_search_priority(rt_.paths.search_priority_path, true, 1);
  app_->close();
  EXPECT_FALSE(fs::exists(rt_.paths.search_priority_path));  // withdrawn on close
}


TEST_F(Window, HeaderGapsHistoryMarginFooterLinkAndHelpPage) {
  QCoreApplication::processEvents();
  // The widgets have different parents, so positions are mapped to the window before they are
  // compared. right() is the first pixel after the widget: one at 100 with width 80 ends at 180,
  // and a neighbour at 188 leaves a gap of 8.
  auto left = [&](QWidget* w) { return w->mapTo(app_.get(), QPoint(0, 0)).x(); };
  auto right = [&](QWidget* w) { return left(w) + w->width(); };
  auto button_named = [&](const char* text) {
    for (auto* b : app_->findChildren<QPushButton*>())
      if (b->text() == QString::fromUtf8(text)) return b;
    // The cast gives both returns the same type, which the lambda needs; a missing button is
    // caught by the assertion below.
    return static_cast<QPushButton*>(nullptr);
  };
  ui::IndexController& ix = app_->indexer();
  QPushButton* settings = button_named("Einstellungen");
  QPushButton* more = button_named("Mehr  ⋯");
  ASSERT_TRUE(settings && more);
  struct Gap {
    QWidget *before, *after;
    int pixels;
  } gaps[] = {{app_->card().card, ix.index_button, 10}, {ix.index_button, ix.pause_button, 8},
              {ix.pause_button, ix.cancel_button, 4},   {ix.cancel_button, settings, 8},
              {settings, more, 4}};
  for (const auto& g : gaps)
    EXPECT_EQ(left(g.after) - right(g.before), g.pixels) << str(g.before->metaObject()->className()) << " "
                                                         << left(g.before);
  EXPECT_EQ(right(more), app_->width() - 20);
  QLabel* logo = nullptr;
  QLabel* title = nullptr;
  for (auto* l : app_->findChildren<QLabel*>()) {
    // Other labels may hold pictures too, so the logo is also recognised by its place: its parent
    // is two levels above the index button.
    if (!l->pixmap().isNull() && l->parentWidget() == ix.index_button->parentWidget()->parentWidget()) logo = l;
    if (l->text() == "Kestrelynx Pro" && l->property("role") == "title") title = l;
  }
  ASSERT_TRUE(logo && title);
  // Measured from the end of the picture, not of its label, so spare room in the label counts
  // towards the gap.
  EXPECT_EQ(left(title) - (left(logo) + logo->pixmap().width()), 12);

  app_->notebook()->setCurrentWidget(app_->lists().history_tab);
  QCoreApplication::processEvents();
  // Eight pixels on each side: a tab of 400 × 300 gives a list of 384 × 284 at (8, 8).
  EXPECT_EQ(app_->lists().history->geometry(), app_->lists().history_tab->rect().adjusted(8, 8, -8, -8));

  QLabel* link = nullptr;
  for (auto* l : app_->findChildren<QLabel*>())
    if (l->openExternalLinks()) link = l;
  ASSERT_TRUE(link);
  // Rich text draws links in the palette's link colour unless the markup sets one, so the colour
  // is looked for in the text itself.
  EXPECT_TRUE(link->text().contains(QString("color: ") + app_->colors().muted.c_str())) << str(link->text());
  EXPECT_EQ(link->property("role").toString(), "footer");

  // The help page is on the host of the updates, not on the maker's site.
  std::vector<QUrl> opened;
  app_->context().open_web = [&](const QUrl& u) { opened.push_back(u); };
  pick_from_popup("Hilfe", [&] { app_->show_more_menu(); });
  ASSERT_EQ(opened.size(), 1u);
  // Only the host is taken from the configured address; its path is replaced by /help/.
  EXPECT_EQ(str(opened[0].toString()), "https://" + str(QUrl(QString::fromStdString(rt_.update_base_url)).host()) + "/help/");
}

TEST_F(Window, RateAndSecondsKeepTheirPointUnderAGermanLocale) {
  // Stays in force until the test ends, so both status lines are formatted under it. A decimal
  // comma would show as "12,5".
  testkit::GermanNumbers german;
  run::Progress p;
  p.text = "Ordner 1/1: a.pdf";
  p.checked = 3;
  p.changed = 2;
  p.rate = 12.5;
  app_->indexer().events.post(p);
  app_->indexer().poll();
  EXPECT_EQ(str(app_->status_label()->text()), "Ordner 1/1: a.pdf | lokal | 3 geprüft | 2 geändert | 12.5 Dateien/s");
  ui::RunEnded end;
  end.total.scanned = 3;
  end.total.indexed = 2;
  end.total.skipped = 1;
  // Has one digit more than is shown, so the expected 3.4 also checks the rounding.
  end.total.seconds = 3.44;
  end.total.complete = true;
  app_->indexer().events.post(end);
  app_->indexer().poll();
  EXPECT_EQ(str(app_->status_label()->text()), "Fertig: 3 geprüft, 2 neu/geändert, 1 unverändert, 0 Fehler, 3.4s");
}

// The page is drawn by a page helper: a file that crashes the PDF library ends the
// helper, not the window, and the next preview gets a fresh one.
TEST_F(Window, APreviewThatCrashesTheReaderLeavesTheWindowStanding) {
  testkit::write_text_pdf(docs_ / "Absturz.pdf", {"Zebrastreifen vor dem Haus"});
  // Indexed before the crash is switched on, so the file can be found by the search.
  index_all(rt_, docs_);
  app_->context().rt.paths.extract_helper = KX_TEST_HELPER_PATH;
  platform::set_env("KX_TEST_HELPER_CRASH_ON", "Absturz");
  // Clears the variable in a destructor, because a failed ASSERT returns early and later tests in
  // this process would otherwise inherit the crash.
  struct Reset {
    ~Reset() { platform::set_env("KX_TEST_HELPER_CRASH_ON", ""); }
  } reset;

  search("zebrastreifen");
  ASSERT_EQ(rows(), 1);
  select_row(*app_, 0);
  ASSERT_TRUE(wait_until([&] {
    return str(app_->preview().title->text()) ==
           "Vorschau nicht möglich: Datei hat das Lesen abgebrochen (Absturz oder Zeitüberschreitung)";
  })) << str(app_->preview().title->text());

  // The crash setting is still active, but this file's name does not contain "Absturz", so its
  // page must be drawn.
  search("rechnung 2024");
  ASSERT_GE(rows(), 1);
  select_row(*app_, 0);
  ASSERT_TRUE(wait_until([&] { return app_->preview().title->text().startsWith("Rechnung März.pdf – Seite 1"); }))
      << str(app_->preview().title->text());
  const QImage shot = app_->preview().canvas->pixmap().toImage();
  ASSERT_FALSE(shot.isNull());
  int red = 0;
  for (int y = 0; y < shot.height(); y += 2)
    for (int x = 0; x < shot.width(); x += 2) {
      const QColor c = shot.pixelColor(x, y);
      // The comparisons are evaluated first, and their combined result adds 0 or 1.
      red += c.red() > 200 && c.green() < 60 && c.blue() < 60;
    }
  EXPECT_GT(red, 20);  // drawn by the helper, words framed
}

// Hit after hit across several files, each drawn by the real page helper, at the pace of
// a user: the helper lives as long as the window, whichever worker thread started it, and
// no hit is blamed on its file.
TEST_F(Window, TwentyHitsInARowAreEveryOneDrawnByThePageHelper) {
  for (int f = 1; f <= 4; ++f) {
    std::vector<std::string> pages;
    for (int p = 1; p <= 6; ++p) pages.push_back("Vertrag " + std::to_string(f) + " Seite " + std::to_string(p));
    testkit::write_text_pdf(docs_ / ("Vertrag " + std::to_string(f) + ".pdf"), pages);
  }
  index_all(rt_, docs_);
  app_->context().rt.paths.extract_helper = KX_PRO_PATH;
  search("vertrag");
  ASSERT_GE(rows(), 20);
  std::set<std::string> files;
  for (int i = 0; i < 20; ++i) {
    app_->results().view->clearSelection();
    select_row(*app_, i);
    const index::SearchHit* row = app_->results().selected_row();
    ASSERT_NE(row, nullptr);
    const std::string expected = row->filename + " – Seite " + std::to_string(row->page_number);
    files.insert(row->filename);
    ASSERT_TRUE(wait_until([&] { return str(app_->preview().title->text()) == expected; }))
        << "hit " << i << ": " << str(app_->preview().title->text());
    EXPECT_FALSE(app_->preview().canvas->pixmap().isNull()) << i;
    QTest::qWait(150);  // the worker that drew it has ended meanwhile
  }
  EXPECT_GE(files.size(), 3u);

  // A preview that fails leaves no picture of another page under its message.
  ASSERT_FALSE(app_->preview().canvas->pixmap().isNull());
  std::string gone;
  for (int i = 0; i < rows() && gone.empty(); ++i) {
    app_->results().view->clearSelection();
    select_row(*app_, i);
    if (str(app_->preview().title->text()).rfind(app_->results().selected_row()->filename, 0) != 0)
      gone = app_->results().selected_row()->path;
  }
  ASSERT_FALSE(gone.empty());
  app_->results().view->clearSelection();
  ASSERT_TRUE(wait_until([&] { return !app_->preview().canvas->pixmap().isNull(); }));
  fs::remove(platform::u8path(gone));
  for (int i = 0; i < rows(); ++i) {
    select_row(*app_, i);
    if (app_->results().selected_row()->path == gone) break;
    app_->results().view->clearSelection();
  }
  ASSERT_TRUE(wait_until([&] { return app_->preview().title->text().startsWith("Vorschau nicht möglich"); }))
      << str(app_->preview().title->text());
  EXPECT_TRUE(app_->preview().canvas->pixmap().isNull());
}

// The preview is enlarged and reduced, drawn again at the size chosen with its frames, and
// "Seitenbreite" draws the page as wide as the pane; it starts at the fitted size.
TEST_F(Window, ThePreviewIsEnlargedAndReducedWithItsFrames) {
  search("rechnung 2024");
  ASSERT_GE(rows(), 1);
  select_row(*app_, 0);
  ui::PreviewPane& pane = app_->preview();
  ASSERT_TRUE(wait_until([&] { return !pane.canvas->pixmap().isNull() && pane.zoom_drawn() > 0; }));
  const float fitted = pane.zoom_drawn();
  EXPECT_LE(fitted, 1.15f + 0.001f);
  const int width_fitted = pane.canvas->pixmap().width();
  auto red = [&] {
    const QImage shot = pane.canvas->pixmap().toImage();
    int n = 0;
    for (int y = 0; y < shot.height(); y += 2)
      for (int x = 0; x < shot.width(); x += 2) {
        const QColor c = shot.pixelColor(x, y);
        n += c.red() > 200 && c.green() < 60 && c.blue() < 60;
      }
    return n;
  };
  const int red_fitted = red();
  EXPECT_GT(red_fitted, 20);

  pane.larger->click();
  ASSERT_TRUE(wait_until([&] { return pane.zoom_drawn() > fitted * 1.2f; }));
  EXPECT_NEAR(pane.zoom_drawn(), fitted * 1.25f, 0.01);
  EXPECT_GT(pane.canvas->pixmap().width(), width_fitted);
  EXPECT_GT(red(), red_fitted);  // the frames drawn again at the larger size
  EXPECT_EQ(str(pane.zoom_label->text()), std::to_string(static_cast<int>(std::lround(pane.zoom_drawn() * 100))) + " %");

  // Ctrl+wheel and the keys do the same.
  QWheelEvent wheel(QPointF(50, 50), pane.scroll->viewport()->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, -120),
                    Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
  const float before = pane.zoom_drawn();
  QCoreApplication::sendEvent(pane.scroll->viewport(), &wheel);
  ASSERT_TRUE(wait_until([&] { return pane.zoom_drawn() < before - 0.01f; }));
  EXPECT_NEAR(pane.zoom_drawn(), before / 1.25f, 0.01);

  pane.page_width->click();
  const int wide = pane.scroll->viewport()->width() - 10;
  ASSERT_TRUE(wait_until([&] { return std::abs(pane.canvas->pixmap().width() - wide) <= 2; }))
      << pane.canvas->pixmap().width() << " vs " << wide;
  // Back to the whole page: it fits the pane again (a scroll bar that stood meanwhile may
  // leave it a little smaller).
  const float widened = pane.zoom_drawn();
  pane.whole_page->click();
  ASSERT_TRUE(wait_until([&] { return pane.zoom_drawn() < widened - 0.01f; }));
  EXPECT_NEAR(pane.zoom_drawn(), fitted, 0.05);
  EXPECT_LE(pane.canvas->pixmap().height(), pane.scroll->viewport()->height());
}
