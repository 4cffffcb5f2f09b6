// The coverage dialog from the "Mehr" menu, over a real index and folder.
#include "tests/support/pdf_builder.h"
#include "tests/ui/window_fixture.h"
#include "ui/dialogs/coverage_dialog.h"

#include <QTableWidget>

#include <fmt/format.h>
#include <QTreeWidget>

namespace {

// Clicks the "Mehr" button and, in the menu it opens, the entry `entry`.
void pick_from_more_menu(ui::App& app, const QString& entry) {
  QPushButton* more = nullptr;
  for (auto* b : app.findChildren<QPushButton*>())
    if (b->text() == QString::fromUtf8("Mehr  ⋯")) more = b;
  // ASSERT_TRUE returns only from this helper, not from the calling test, which goes on and must
  // check for its dialog itself.
  ASSERT_TRUE(more);
  pick_from_popup(entry, [&] { more->click(); });
}

// Reads one column of the top-level rows in the order shown, so a comparison checks the sorting as
// well as the contents.
std::vector<std::string> column(QTreeWidget* list, int col) {
  std::vector<std::string> out;
  for (int i = 0; i < list->topLevelItemCount(); ++i) out.push_back(str(list->topLevelItem(i)->text(col)));
  return out;
}

}  // namespace

TEST(CoverageTexts, CellsCountsAndExportRows) {
  index::RootCoverage r;
  r.root = "/daten/Büro";
  r.offline = true;
  r.last_checked_at = "2024-03-05T14:07:09";
  r.files = 12345;
  r.pages = 1234567;
  r.ocr_pages = 40;
  r.ocr_unknown_files = 3;
  r.failed = 2;
  r.resume_after = "/daten/Büro/2023/Rechnung 17.pdf";
  // The nine commas separate ten figures. The ISO time becomes 05.03.2024 14:07, thousands are
  // grouped, and the resume point is cut to its file name. The fields left unset give the two
  // zeros, while the dash at index 8 stands for a folder that was not walked.
  EXPECT_EQ(ui::coverage_figure_cells(r),
            (std::vector<std::string>{"/daten/Büro", "Offline · geprüft 05.03.2024 14:07", "12,345", "1,234,567",
                                      "40 (3 ältere Dateien ohne Angabe)", "2", "0", "0", "–", "nach Rechnung 17.pdf"}));
  r.offline = false;
  // Once the folder counts as walked, the dash at index 8 becomes 0, so "nothing outstanding"
  // stays distinct from "not looked". An online root also hides the check time, although
  // last_checked_at is still set.
  r.walked = true;
  r.resume_after.reset();
  const auto online = ui::coverage_figure_cells(r);
  EXPECT_EQ(online[1], "Online");
  EXPECT_EQ(online[8], "0");
  EXPECT_EQ(online[9], "Anfang");
  // Titles and cells are matched by position, so a new figure has to be added to both functions.
  EXPECT_EQ(ui::coverage_figure_titles().size(), online.size());
  // Text that does not parse as a time comes back unchanged instead of being blanked.
  EXPECT_EQ(ui::german_time("kein Datum"), "kein Datum");

  EXPECT_EQ(ui::coverage_count_text(1), "1 Eintrag");
  // Exactly 1,000 entries still fit the list, so the note about the limit first appears at 1,001.
  EXPECT_EQ(ui::coverage_count_text(1000), "1,000 Einträge");
  EXPECT_EQ(ui::coverage_count_text(1001), "1,001 Einträge · die ersten 1,000 werden angezeigt");

  r.entries = {{index::CoverageKind::Failed, "/daten/Büro/A.pdf", "no objects found"},
               {index::CoverageKind::NotReached, "/daten/Büro/b.pdf", "Neu – wird beim nächsten Lauf über diese Stelle indexiert"}};
  auto data = ui::make_coverage_data({r});
  // The text may stand anywhere in the path: "büro/a" fits A.pdf, while the other entry reads
  // "büro/b".
  EXPECT_EQ(ui::coverage_matches(*data, std::nullopt, "  büro/a ").size(), 1u);  // case and blanks ignored
  EXPECT_EQ(ui::coverage_matches(*data, std::nullopt, "LAUF").size(), 1u);       // the reason counts too
  // Kind and text must both hold: b.pdf exists, but as NotReached, so asking for Failed finds
  // nothing.
  EXPECT_EQ(ui::coverage_matches(*data, index::CoverageKind::Failed, "b.pdf").size(), 0u);
  const auto rows = ui::coverage_export_rows(*data, ui::coverage_matches(*data, std::nullopt, ""));
  EXPECT_EQ(rows, (ui::TableRows{{"Ordner", "Art", "Pfad", "Grund"},
                                 {"/daten/Büro", "Fehler", "/daten/Büro/A.pdf", "no objects found"},
                                 {"/daten/Büro", "Noch nicht erreicht", "/daten/Büro/b.pdf",
                                  "Neu – wird beim nächsten Lauf über diese Stelle indexiert"}}));
}

// Three odd files are indexed and a fourth is added afterwards, which gives one entry of each
// kind. The filter, the export and a refreshed report then work on that same set.
TEST_F(Window, CoverageDialogFromTheMoreMenuShowsFiguresAndAFilterableList) {
  testkit::write_file(docs_ / "Eingang/kaputt.pdf", "keine PDF");
  testkit::write_file(docs_ / "Eingang/leer.pdf", "");
  testkit::write_pdf(docs_ / "Eingang/gescannt.pdf", {testkit::PageSpec{{"Lieferschein"}, true}});
  index_all(rt_, docs_);
  // Written after index_all, so this file is on disk but not in the index and must be reported as
  // not yet reached.
  testkit::write_text_pdf(docs_ / "Neu/Angebot 2025.pdf", {"Angebot"});
  // The check has to come before the dialog, since a root without a check result is not walked and
  // would list nothing.
  app_->roots().check(app_->index_folders(), 60.0, &app_->idx(), app_->context().root_probe);

  pick_from_more_menu(*app_, QString::fromUtf8("Indexabdeckung …"));
  auto* d = app_->findChild<ui::CoverageDialog*>();
  ASSERT_TRUE(d);
  // The report is gathered after the dialog opens, so figures and list hold their contents only
  // once loading() is false.
  ASSERT_TRUE(wait_until([&] { return !d->loading(); }));
  EXPECT_EQ(str(d->windowTitle()), "Indexabdeckung");
  EXPECT_EQ(str(d->status->text()).rfind("Stand ", 0), 0u) << str(d->status->text());

  ASSERT_EQ(d->figures->rowCount(), 1);
  auto cell = [&](int col) { return str(d->figures->item(0, col)->text()); };
  EXPECT_EQ(cell(0), docs_.string());
  EXPECT_EQ(cell(1), "Online");
  EXPECT_EQ(cell(2), "5");    // three from the window's fixture, the failed and the scanned file
  EXPECT_EQ(cell(3), "254");  // 2 + 1 + 250 + the scan's page
  EXPECT_EQ(cell(5), "1");
  EXPECT_EQ(cell(6), "1");
  EXPECT_EQ(cell(7), "1");
  EXPECT_EQ(cell(8), "1");

  EXPECT_EQ(column(d->list, 0), (std::vector<std::string>{"Fehler", "Zurückgestellt", "Ohne Text", "Noch nicht erreicht"}));
  EXPECT_EQ(column(d->list, 1)[3], (docs_ / "Neu/Angebot 2025.pdf").string());
  EXPECT_EQ(str(d->count->text()), "4 Einträge");
  fs::create_directories(QDir::currentPath().toStdString() + "/screenshots");
  EXPECT_TRUE(d->grab().save(QDir::currentPath() + "/screenshots/coverage-dialog.png"));

  d->kind_filter->setCurrentText("Ohne Text");
  EXPECT_EQ(column(d->list, 1), std::vector<std::string>{(docs_ / "Eingang/gescannt.pdf").string()});
  EXPECT_EQ(column(d->list, 2), std::vector<std::string>{"Kein Textlayer, Texterkennung (OCR) war beim Indexieren aus"});
  // Index 0 is the entry for all kinds. It lifts the kind filter, so the next step tests the text
  // filter alone.
  d->kind_filter->setCurrentIndex(0);
  QTest::keyClicks(d->text_filter, "EINGANG");
  EXPECT_EQ(column(d->list, 0), (std::vector<std::string>{"Fehler", "Zurückgestellt", "Ohne Text"}));
  EXPECT_EQ(str(d->count->text()), "3 Einträge");


  // The export holds what the filter lets through.
  const fs::path csv = dir_ / "abdeckung.csv";
  dialogs_.files = {QString::fromStdString(csv.string())};
  d->export_button->click();
  EXPECT_EQ(dialogs_.shown.back(), "save|.csv|CSV|*.csv");
  const std::string written = testkit::read_file(csv);
  // The export starts with a UTF-8 byte order mark, separates fields with semicolons and ends
  // lines with CRLF. The four line breaks are the heading and the three rows left by the filter.
  EXPECT_EQ(written.rfind("\xEF\xBB\xBFOrdner;Art;Pfad;Grund\r\n", 0), 0u);
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 4);
  EXPECT_NE(written.find("Zurückgestellt;" + (docs_ / "Eingang/leer.pdf").string() + ";\"Leere Datei (0 Byte)"),
            std::string::npos);

  // A long list: the first 1,000 are shown and all are counted, after a fresh report.
  d->text_filter->clear();
  const std::string bytes = testkit::build_pdf({testkit::PageSpec{{"x"}, false}});
  // These 1,005 files are never indexed. With Angebot 2025.pdf that makes 1,006 not reached, and
  // with the three older entries 1,009 in all.
  for (int i = 0; i < 1005; ++i) testkit::write_file(docs_ / fmt::format("Menge/m{:04}.pdf", i), bytes);
  d->refresh_button->click();
  // The button is disabled within the click itself, so a second report cannot be requested while
  // one is loading.
  EXPECT_FALSE(d->refresh_button->isEnabled());
  ASSERT_TRUE(wait_until([&] { return !d->loading(); }));
  EXPECT_EQ(d->list->topLevelItemCount(), 1000);
  EXPECT_EQ(str(d->count->text()), "1,009 Einträge · die ersten 1,000 werden angezeigt");
  EXPECT_EQ(str(d->figures->item(0, 8)->text()), "1,006");
  d->close_button->click();
}

TEST_F(Window, CoverageLeavesARootNotYetCheckedAlone) {
  // No root check has run: the folder is not walked, and says so.
  QDialog* d = app_->show_coverage();
  auto* c = dynamic_cast<ui::CoverageDialog*>(d);
  ASSERT_TRUE(c);
  ASSERT_TRUE(wait_until([&] { return !c->loading(); }));
  EXPECT_EQ(str(c->figures->item(0, 8)->text()), "–");
  // The index figures do not depend on the walk: the three fixture files are counted even though
  // the folder was not looked at.
  EXPECT_EQ(str(c->figures->item(0, 2)->text()), "3");
  EXPECT_EQ(str(c->count->text()), "0 Einträge");
  // With no entries there is nothing to export, so the button stays disabled.
  EXPECT_FALSE(c->export_button->isEnabled());
  c->close();
}
