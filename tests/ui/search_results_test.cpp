// Searching from the window: the query, paging, live search, word parts, the result
// table and its sorting, the actions on a hit, and the export of the shown rows.
#include "tests/ui/window_fixture.h"

#include <QScrollBar>
#include <QTextDocument>

TEST_F(Window, SearchFillsTableStatusPagesAndHistory) {
  EXPECT_EQ(str(app_->windowTitle()), "Kestrelynx Pro 2.10.6");
  EXPECT_EQ(str(app_->search().page_label->text()), "Noch keine Suche");
  EXPECT_EQ(str(app_->stats_label()->text()), "3 PDFs | 253 Seiten | 0 Fehler");
  EXPECT_EQ(app_->search().ff->count(), 2);  // "Alle Ordner" and the configured root

  // The priority file is there while the search runs and gone once its answer is shown.
  app_->search().entry->setText("protokoll");
  app_->search().run(true);
  EXPECT_TRUE(fs::exists(rt_.paths.search_priority_path));
  ASSERT_TRUE(wait_until([&] { return !app_->search().running; }));
  EXPECT_EQ(rows(), 100);
  EXPECT_EQ(str(app_->status_label()->text()).rfind("Treffer 1–100 für „protokoll“ · ", 0), 0u);
  EXPECT_EQ(str(app_->search().page_label->text()), "Seite 1  •  Treffer 1–100  •  weitere vorhanden");
  EXPECT_TRUE(app_->search().next_button->isEnabled());
  EXPECT_FALSE(app_->search().prev_button->isEnabled());
  EXPECT_FALSE(fs::exists(rt_.paths.search_priority_path));

  app_->search().page_entry->setText("3");
  app_->search().jump_to_page();
  ASSERT_TRUE(wait_until([&] { return !app_->search().running; }));
  EXPECT_EQ(str(app_->search().page_label->text()), "Seite 3  •  Treffer 201–250  •  Ende");
  EXPECT_FALSE(app_->search().next_button->isEnabled());
  EXPECT_TRUE(app_->search().prev_button->isEnabled());

  app_->search().page_entry->setText("null");
  app_->search().jump_to_page();
  EXPECT_EQ(dialogs_.shown.back(), "warning|Kestrelynx Pro|Bitte eine gültige Seitennummer eingeben.");
  app_->search().page_entry->setText("99999999");  // its offset would overflow
  app_->search().jump_to_page();
  EXPECT_EQ(dialogs_.shown.back(), "warning|Kestrelynx Pro|Die Seitennummer darf höchstens 21474836 sein.");
  EXPECT_FALSE(app_->search().running);

  search("rechnung");
  ASSERT_EQ(rows(), 2);  // name matches both pages
  EXPECT_EQ(cell(0, 2), "Rechnung März.pdf");
  EXPECT_EQ(str(app_->lists().history->item(0)->text()), "rechnung");
  EXPECT_EQ(str(app_->lists().history->item(1)->text()), "protokoll");

  // Sorting by page: descending on the second click.
  app_->results().sort("page");
  app_->results().sort("page");
  EXPECT_EQ(cell(0, 3), "2");
}

TEST_F(Window, WordPartsBoxIsStoredAndSearchesInsideWords) {
  // On from the start: the list of words the runs keep finds the word that holds the part.
  EXPECT_TRUE(app_->search().word_parts->isChecked());
  search("schein");
  ASSERT_EQ(rows(), 1);
  EXPECT_EQ(cell(0, 2), "Rechnung März.pdf");
  EXPECT_EQ(cell(0, 3), "2");
  app_->search().toggle_filters();
  select_row(*app_, 0);
  ASSERT_TRUE(wait_until([&] { return app_->preview().title->text().contains("Seite 2"); }));
  fs::create_directories(QDir::currentPath().toStdString() + "/screenshots");
  EXPECT_TRUE(app_->grab().save(QDir::currentPath() + "/screenshots/word-parts.png"));

  app_->search().word_parts->setChecked(false);
  EXPECT_FALSE(base::load_settings(rt_.paths.settings_path).value("search_word_parts", true));
  search("schein");
  EXPECT_EQ(rows(), 0);
  app_->search().word_parts->setChecked(true);
  EXPECT_TRUE(base::load_settings(rt_.paths.settings_path).value("search_word_parts", false));
  search("schein");
  EXPECT_EQ(rows(), 1);
}

TEST_F(Window, LiveSearchWaitsForTheLastKeyAndDropsStaleAnswers) {
  // Keys in quick succession (no event loop turn between them): one search for the word.
  const long before = app_->search().generation;
  app_->search().entry->setText("rech");
  app_->search().entry->setText("rechnung");
  EXPECT_EQ(app_->search().generation, before);  // nothing starts before the timer fires
  ASSERT_TRUE(wait_until([&] { return app_->search().generation == before + 1 && !app_->search().running; }));
  QTest::qWait(600);
  EXPECT_EQ(app_->search().generation, before + 1);
  EXPECT_EQ(str(app_->lists().history->item(0)->text()), "rechnung");

  // Live search off: typing starts nothing.
  app_->search().live->setChecked(false);
  app_->search().entry->setText("protokoll");
  QTest::qWait(600);
  EXPECT_EQ(app_->search().generation, before + 1);
  app_->search().live->setChecked(true);

  // A search whose query is emptied before its answer arrives shows nothing.
  app_->search().entry->blockSignals(true);
  app_->search().entry->setText("protokoll");
  app_->search().run(true);
  app_->search().entry->setText("  ");
  app_->search().run(true);
  app_->search().entry->blockSignals(false);
  QTest::qWait(500);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(str(app_->status_label()->text()), "Bereit");
  EXPECT_EQ(app_->lists().history->count(), 1);  // only "rechnung" was shown

  // An invalid date: an error box for Return, silence for the live search; nothing starts.
  app_->search().date_to->setText("31.02.2024");
  app_->search().entry->setText("rechnung");
  const long gen = app_->search().generation;
  app_->search().run(true);
  EXPECT_EQ(dialogs_.shown.back().rfind("error|Kestrelynx Pro|Ungültiges Datum", 0), 0u);
  app_->search().run(false);
  EXPECT_EQ(app_->search().generation, gen);

  // Return right after the last key: that search is the only one; the end of the typing
  // pause does not run it again and replace the rows the user has selected meanwhile.
  app_->search().date_to->clear();
  app_->search().entry->setText("protokoll");
  app_->search().run(true);
  const long typed = app_->search().generation;
  ASSERT_TRUE(wait_until([&] { return !app_->search().running; }));
  select_row(*app_, 3);
  QTest::qWait(600);
  ASSERT_TRUE(wait_until([&] { return !app_->search().running; }));
  EXPECT_EQ(app_->search().generation, typed);
  EXPECT_EQ(selected_rows(*app_), std::vector<int>{3});
}

TEST_F(Window, LocationThatCannotBeLookedAtIsReported) {
  // Indexed, then the folder becomes a link to itself: every look at the file fails.
  testkit::write_text_pdf(docs_ / "Schleife/Quittung.pdf", {"Quittung Nummer 7"});
  index_all(rt_, docs_);
  search("quittung");
  ASSERT_EQ(rows(), 1);
  fs::remove_all(docs_ / "Schleife");
  fs::create_directory_symlink("Schleife", docs_ / "Schleife");
  QTreeView* view = app_->results().view;
  const QPoint hit = centre_of_row(*app_, 0);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, hit);
  pick_from_context_menu(view, hit, "Speicherort öffnen");
  ASSERT_FALSE(dialogs_.shown.empty());
  EXPECT_EQ(dialogs_.shown.back(),
            "warning|Kestrelynx Pro|Die Datei konnte nicht geprüft werden: " +
                std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
}

// A hit outside the indexed folders (here an index row of a folder that is no longer
// one of them) is neither opened, nor shown, nor selected in Explorer.
TEST_F(Window, HitsOutsideTheIndexedFoldersAreNotOpened) {
  const fs::path elsewhere = dir_ / "Fremd";
  testkit::write_text_pdf(elsewhere / "Quittung.pdf", {"Quittung Nummer 7"});
  index_all(rt_, elsewhere);
  std::vector<std::string> opened;
  app_->context().open_pdf = [&](const std::string& p, int) { opened.push_back(p); };
  search("quittung");
  ASSERT_EQ(rows(), 1);
  QTreeView* view = app_->results().view;
  const QPoint hit = centre_of_row(*app_, 0);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, hit);
  const std::string refused =
      "warning|Kestrelynx Pro|Diese Datei liegt außerhalb der indexierten Ordner und wird nicht geöffnet.";
  app_->results().open_selected();
  EXPECT_EQ(dialogs_.shown.back(), refused);
  pick_from_context_menu(view, hit, "Speicherort öffnen");
  EXPECT_EQ(dialogs_.shown.back(), refused);
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(wait_until([&] { return str(app_->preview().title->text()).rfind("Vorschau nicht möglich: Diese Datei liegt außerhalb", 0) == 0; }))
      << str(app_->preview().title->text());

  // Inside them, the same hit opens.
  app_->context().settings["index_folders"].push_back(elsewhere.string());
  app_->results().open_selected();
  EXPECT_EQ(opened, std::vector<std::string>{(elsewhere / "Quittung.pdf").string()});
}

TEST_F(Window, SortingKeepsTheSelectedHitForTheRowActions) {
  search("rechnung");
  ASSERT_EQ(rows(), 2);
  QTreeView* view = app_->results().view;
  QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, centre_of_row(*app_, cell(0, 3) == "2" ? 0 : 1));
  ASSERT_EQ(selected_rows(*app_).size(), 1u);
  std::vector<std::pair<std::string, int>> opened;
  app_->context().open_pdf = [&](const std::string& p, int page) { opened.emplace_back(p, page); };
  QHeaderView* header = view->header();
  for (const int column : {3, 3, 2, 3}) {  // page up, page down, file name, page up
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(column) + 10, header->height() / 2));
    const auto selected = selected_rows(*app_);
    ASSERT_EQ(selected.size(), 1u) << "column " << column;
    EXPECT_EQ(cell(selected[0], 3), "2");
    EXPECT_EQ(view->currentIndex().row(), selected[0]);
  }
  EXPECT_EQ(cell(1, 3), "2");  // the last click sorted ascending
  app_->results().open_selected();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], std::make_pair((docs_ / "Rechnung März.pdf").string(), 2));
  app_->results().copy_selected_path();
  EXPECT_EQ(str(QApplication::clipboard()->text()), (docs_ / "Rechnung März.pdf").string());
}

TEST_F(Window, ExportWritesTheShownRowsAsShown) {
  app_->export_results("csv");
  EXPECT_EQ(dialogs_.shown.back(), "info|Kestrelynx Pro|Keine Treffer vorhanden.");  // and no file dialog

  testkit::write_text_pdf(docs_ / "Zitat.pdf", {"Rechnung; Betrag \"netto\" bezahlt"});
  index_all(rt_, docs_);
  search("rechnung");
  ASSERT_EQ(rows(), 3);
  app_->results().sort("file");
  app_->results().sort("file");  // descending: Zitat.pdf first

  const fs::path csv = dir_ / "treffer.csv";
  app_->export_results("csv");  // cancelled: nothing written
  EXPECT_EQ(dialogs_.shown.back(), "save|.csv|CSV|*.csv");
  EXPECT_FALSE(fs::exists(csv));
  dialogs_.files = {QString::fromStdString(csv.string())};
  app_->export_results("csv");
  const std::string text = testkit::read_file(csv);
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(text.substr(at, end - at));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(text.size(), [&] { size_t n = 0; for (auto& l : lines) n += l.size() + 2; return n; }());  // CR LF ends all
  EXPECT_EQ(lines[0], "\xEF\xBB\xBFStatus;Geändert;Dateiname;Seite;Pfad;Fundstelle");
  // Cells a spreadsheet would run as formulas are written as text; a lone "-" is a page.
  EXPECT_EQ(ui::csv_text({{"=SUMME(A1)", "-", "-5", "+x", "@a", "ok", "=a;b"}}),
            "\xEF\xBB\xBF'=SUMME(A1);-;'-5;'+x;'@a;ok;\"'=a;b\"\r\n");
  // Separators of either kind, quotes and line breaks are quoted; a cell starting with a
  // tab, a line break or NUL is guarded as well.
  struct Cell {
    std::string in, out;
  } cells[] = {{"Müller, Anna", "\"Müller, Anna\""},      {"sagt \"ja\"", "\"sagt \"\"ja\"\"\""},
               {"Zeile\nzwei", "\"Zeile\nzwei\""},         {"\tTab", "'\tTab"},
               {"\nneu", "\"'\nneu\""},                     {std::string("\0x", 2), "'" + std::string("\0x", 2)},
               {"=1+1", "'=1+1"},                           {"-", "-"},
               {"@", "'@"}};
  for (const auto& c : cells) EXPECT_EQ(ui::csv_text({{c.in}}), "\xEF\xBB\xBF" + c.out + "\r\n") << c.out;
  EXPECT_NE(lines[1].find(";Zitat.pdf;1;"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(";\"[Rechnung]; Betrag \"\"netto\"\" bezahlt\""), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].rfind("Online;", 0), 0u);
  EXPECT_NE(lines[2].find(";Rechnung März.pdf;"), std::string::npos);

  const fs::path xlsx = dir_ / "treffer.xlsx";
  dialogs_.files = {QString::fromStdString(xlsx.string())};
  app_->export_results("xlsx");
  EXPECT_EQ(dialogs_.shown.back(), "save|.xlsx|Excel|*.xlsx");
  EXPECT_EQ(testkit::read_file(xlsx).substr(0, 2), "PK");

  // A target that cannot be written is reported, not silently dropped.
  dialogs_.files = {QString::fromStdString((dir_ / "fehlt" / "x.csv").string())};
  app_->export_results("csv");
  EXPECT_EQ(dialogs_.shown.back().rfind("error|Kestrelynx Pro|Export fehlgeschlagen:\n", 0), 0u);
}


// Sorting goes by the hits, not by the shown text: "10" after "9", dates by their time,
// umlauts where a German reader looks for them; equal keys keep the search's order.
TEST(ResultsSorting, ByDataWithGermanCollation) {
  auto hit = [](std::string file, int page, int64_t modified) {
    return index::SearchHit{"/d/" + file, file, modified, page, "[x]", "online"};
  };
  ui::ResultsModel model;
  ui::ResultsProxy proxy(&model, nullptr);
  model.set_hits({hit("Zitat.pdf", 9, 300), hit("Ölrechnung.pdf", 10, 100), hit("apfel.pdf", 0, 200),
                  hit("Oma.pdf", 2, 100), hit("Äpfel.pdf", 10, 400), hit("Birne.pdf", 1, 100)});
  auto column = [&](int c) {
    std::vector<std::string> out;
    for (int r = 0; r < proxy.rowCount(); ++r) out.push_back(str(proxy.index(r, c).data().toString()));
    return out;
  };
  struct Case {
    int column;
    Qt::SortOrder order;
    std::vector<std::string> files;
  } cases[] = {
      {2, Qt::AscendingOrder, {"apfel.pdf", "Äpfel.pdf", "Birne.pdf", "Ölrechnung.pdf", "Oma.pdf", "Zitat.pdf"}},
      {2, Qt::DescendingOrder, {"Zitat.pdf", "Oma.pdf", "Ölrechnung.pdf", "Birne.pdf", "Äpfel.pdf", "apfel.pdf"}},
      // "-" (no page) first; the two tens in the order the search gave them, both ways.
      {3, Qt::AscendingOrder, {"apfel.pdf", "Birne.pdf", "Oma.pdf", "Zitat.pdf", "Ölrechnung.pdf", "Äpfel.pdf"}},
      {3, Qt::DescendingOrder, {"Ölrechnung.pdf", "Äpfel.pdf", "Zitat.pdf", "Oma.pdf", "Birne.pdf", "apfel.pdf"}},
      {1, Qt::AscendingOrder, {"Ölrechnung.pdf", "Oma.pdf", "Birne.pdf", "apfel.pdf", "Zitat.pdf", "Äpfel.pdf"}},
  };
  for (const auto& c : cases) {
    proxy.sort(c.column, c.order);
    EXPECT_EQ(column(2), c.files) << "column " << c.column << " order " << c.order;
  }
  proxy.sort(-1);  // back to the search's order
  EXPECT_EQ(column(2)[0], "Zitat.pdf");
  EXPECT_EQ(column(3)[2], "-");
}

TEST_F(Window, QueryLanguageWithItsHelpAndTheChosenOrder) {
  // The help shows formatted text, not its markup: read as the dialog shows it.
  app_->search().help_button->click();
  ASSERT_TRUE(app_->search().help);
  ASSERT_TRUE(wait_until([&] { return app_->search().help->isVisible(); }));
  QLabel* help = app_->search().help_text;
  EXPECT_EQ(help->textFormat(), Qt::RichText);
  QTextDocument shown;
  shown.setHtml(help->text());
  const std::string seen = str(shown.toPlainText());
  EXPECT_EQ(seen.find("<b>"), std::string::npos) << seen;
  EXPECT_EQ(seen.rfind("So wird gesucht\n", 0), 0u) << seen;
  for (const char* op : {"\"Datei öffnen\" – genau diese Wortfolge", "ODER", "-netzwerk", "NICHT", "NAHE/5", "Klammern",
                         "Sortierung"})
    EXPECT_NE(seen.find(op), std::string::npos) << op;
  app_->search().help_button->click();  // one help, brought to the front
  EXPECT_EQ(app_->findChildren<QDialog*>().count(), 1);
  app_->search().help->close();

  search("rechnung -protokoll");
  EXPECT_EQ(rows(), 2);
  // The excluded word is no reason for a hit: the preview frames only the others.
  const auto framed = app_->search().marks().beginnings;
  EXPECT_NE(std::find(framed.begin(), framed.end(), "rechnung"), framed.end());
  EXPECT_EQ(std::find(framed.begin(), framed.end(), "protokoll"), framed.end());
  search("-rechnung");
  EXPECT_EQ(rows(), 0);
  EXPECT_NE(str(app_->status_label()->text()).find("schließt nur Wörter aus"), std::string::npos)
      << str(app_->status_label()->text());

  // "Sortierung": as written by default, the choice kept for the next start.
  EXPECT_EQ(str(app_->search().order->currentText()), "Reihenfolge des Indexierens");
  app_->search().order->setCurrentIndex(0);
  app_->search().set_order(0);
  EXPECT_EQ(base::load_settings(rt_.paths.settings_path).value("search_order", ""), "relevance");
  search("protokoll");
  EXPECT_EQ(rows(), 100);
  app_->search().order->setCurrentIndex(2);
  app_->search().set_order(2);
  EXPECT_EQ(base::load_settings(rt_.paths.settings_path).value("search_order", ""), "date");
}

TEST(ResultsColumns, WidthsFollowTheTableAndKeepTheirMinimums) {
  const std::vector<int> first = {62, 145, 230, 70, 340, 460};
  struct Case {
    std::vector<int> widths;
    int available;
    std::vector<int> want;
  } cases[] = {
      {first, 1307, first},
      {first, 1317, {62, 147, 232, 72, 342, 462}},  // ten more pixels, two for each stretching column
      {first, 1310, {62, 146, 231, 71, 340, 460}},  // what does not divide goes to the first ones
      // Less is taken from the widest first: the snippet, then path and snippet, then with
      // the name; date and page only once the others are as narrow.
      {first, 1187, {62, 145, 230, 70, 340, 340}},
      {first, 840, {62, 145, 187, 70, 188, 188}},
      {first, 500, {62, 110, 120, 55, 150, 180}},  // all at their minimum: the table scrolls
      {{62, 300, 120, 55, 150, 180}, 900, {62, 307, 127, 62, 156, 186}},  // a column the user widened
  };
  for (const auto& c : cases) EXPECT_EQ(ui::fit_columns(c.widths, c.available), c.want) << c.available;
}

TEST_F(Window, SnippetColumnShowsAtTheDefaultSize) {
  search("protokoll");
  ASSERT_EQ(rows(), 100);
  QTreeView* view = app_->results().view;
  QHeaderView* header = view->header();
  auto snippet_inside = [&] {
    return header->sectionViewportPosition(5) + header->sectionSize(5) <= view->viewport()->width();
  };
  ASSERT_TRUE(wait_until(snippet_inside)) << header->sectionViewportPosition(5) << " + " << header->sectionSize(5)
                                           << " > " << view->viewport()->width();
  EXPECT_FALSE(view->horizontalScrollBar()->isVisible());
  EXPECT_EQ(header->sectionSize(0), 62);  // "Status" keeps its width
  for (int i = 1; i < 6; ++i) EXPECT_GE(header->sectionSize(i), ui::kColumnFits[i].minimum) << i;
  fs::create_directories(QDir::currentPath().toStdString() + "/screenshots");
  EXPECT_TRUE(app_->grab().save(QDir::currentPath() + "/screenshots/results-columns.png"));

  // At the smallest window the minimums need more than the table has: it scrolls.
  app_->resize(app_->minimumSize());
  ASSERT_TRUE(wait_until([&] { return view->horizontalScrollBar()->isVisible(); }));
  const int least[] = {62, 110, 120, 55, 150, 180};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(header->sectionSize(i), least[i]) << i;
  app_->resize(1450, 850);
  EXPECT_TRUE(wait_until([&] { return snippet_inside() && !view->horizontalScrollBar()->isVisible(); }));
}

// The "Fundstelle" cell keeps the marked word in view however far into the snippet it
// stands; the whole snippet, name and path are in the tooltips.
TEST_F(Window, TheMarkedHitStaysInViewWithTheWholeTextAsTooltip) {
  const QFontMetrics metrics(app_->results().view->font());
  QString lead;
  for (int i = 0; i < 20; ++i) lead += "Wortlaut ";
  const QString snippet = "… " + lead + "[Vertrag] und danach noch viel mehr Text …";
  const int width = metrics.horizontalAdvance(QString(35, 'x'));
  const QString shown = ui::hit_in_view(snippet, metrics, width);
  EXPECT_TRUE(shown.startsWith(QString::fromUtf8("…"))) << str(shown);
  EXPECT_TRUE(shown.contains("[Vertrag]")) << str(shown);
  EXPECT_LE(metrics.horizontalAdvance(shown.left(shown.indexOf(']') + 1)), width) << str(shown);
  EXPECT_TRUE(shown.endsWith(snippet.mid(snippet.indexOf('['))));
  for (const QString& fits : {QString("kurz [Wort] hier"), QString("[Anfang] und dann sehr viel mehr")})
    EXPECT_EQ(ui::hit_in_view(fits, metrics, width), fits);

  search("rechnung 2024");
  ASSERT_GE(rows(), 1);
  const auto tip = [&](int column) { return str(app_->results().proxy->index(0, column).data(Qt::ToolTipRole).toString()); };
  EXPECT_NE(tip(5).find(cell(0, 5).substr(0, 10)), std::string::npos) << tip(5);
  EXPECT_NE(tip(2).find("Rechnung März.pdf"), std::string::npos) << tip(2);
  EXPECT_NE(tip(4).find("docs"), std::string::npos) << tip(4);
  EXPECT_TRUE(tip(3).empty());
}
