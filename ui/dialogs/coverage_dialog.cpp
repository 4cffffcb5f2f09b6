/*
 * Shows what the index holds for each root folder and which files it lacks, with filter and CSV
 * export. load() fetches the report on a worker, make_coverage_data() prepares it for searching,
 * and show_data() puts it into the widgets on return. From then on the filters and the export work
 * on that stored snapshot without asking the index again. The free functions turn the report into
 * texts and rows without touching a widget. A cancel token per load both stops an older walk and
 * marks its answer as outdated.
 */
#include "ui/dialogs/coverage_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "platform/u8path.h"
#include "ui/shared/qt_text.h"
#include "ui/shared/widgets.h"
#include "util/text.h"
#include "util/timefmt.h"

namespace kx::ui {

namespace {

// The order is tied to the kind filter: the constructor adds the entries in this order after "Alle
// fehlenden Dateien", and matches() maps combo index i back to kKinds[i - 1]. Index 2, for
// example, is PutOff.
constexpr index::CoverageKind kKinds[] = {index::CoverageKind::Failed, index::CoverageKind::PutOff,
                                          index::CoverageKind::WithoutText, index::CoverageKind::NotReached};

std::string number(long long n) { return text::group_thousands(n); }

}  // namespace

// Flattens the entries of all roots into one list of index pairs, in report order, and folds the
// search text once here so that typing in the filter does not repeat that work. The line break
// between path and reason keeps a one-line search from matching across the two.
std::shared_ptr<const CoverageData> make_coverage_data(std::vector<index::RootCoverage> roots) {
  auto data = std::make_shared<CoverageData>();
  data->roots = std::move(roots);
  for (size_t r = 0; r < data->roots.size(); ++r) {
    const auto& entries = data->roots[r].entries;
    for (size_t e = 0; e < entries.size(); ++e)
      data->rows.push_back({r, e, text::casefold(text::sanitize_utf8(entries[e].path) + "\n" + entries[e].reason)});
  }
  return data;
}

std::string german_time(const std::string& iso) {
  int y, mo, d, h, mi, s;
  // Exactly 19 characters are required, so a time with a zone or fractions of a second comes back
  // unchanged, as does an empty one. The seconds are read as part of the check but not shown.
  if (iso.size() != 19 || std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return iso;
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}", d, mo, y, h, mi);
}

std::vector<std::string> coverage_figure_titles() {
  return {"Ordner", "Zustand", "Dateien", "Seiten", "OCR-Seiten", "Fehler", "Zurückgestellt", "Ohne Text",
          "Noch nicht erreicht", "Nächster Lauf ab"};
}

// Gives the cells in the order of coverage_figure_titles(). show_data() addresses columns by
// number, so a column added or moved here has to be changed in all three places.
std::vector<std::string> coverage_figure_cells(const index::RootCoverage& r) {
  std::string state = r.offline ? "Offline" : "Online";
  if (r.offline && !r.last_checked_at.empty()) state += " · geprüft " + german_time(r.last_checked_at);
  std::string ocr = number(r.ocr_pages);
  // The number covers only files whose OCR pages are known; the rest are named beside it, as in
  // "120 (5 ältere Dateien ohne Angabe)".
  if (r.ocr_unknown_files) ocr += " (" + number(r.ocr_unknown_files) + " ältere Dateien ohne Angabe)";
  std::string resume = "Anfang";
  if (r.resume_after) {
    // The file name is what the user recognises; the full path is in the list and the tooltip.
    const std::string& p = *r.resume_after;
    // Both separators are accepted, so "C:\Docs\a.pdf" and "/docs/a.pdf" both give "nach a.pdf". A
    // path without a separator is shown whole.
    const size_t cut = p.find_last_of("/\\");
    resume = "nach " + text::sanitize_utf8(cut == std::string::npos ? p : p.substr(cut + 1));
  }
  return {text::sanitize_utf8(r.root),
          state,
          number(r.files),
          number(r.pages),
          ocr,
          number(r.failed),
          number(r.put_off),
          number(r.without_text),
          r.walked ? number(r.not_reached) : "–",
          resume};
}

// The result points into data.rows and is valid only as long as that CoverageData lives. The cheap
// comparison of kinds comes first and spares the text search for rows that are out anyway.
std::vector<const CoverageData::Row*> coverage_matches(const CoverageData& data, std::optional<index::CoverageKind> kind,
                                                       const std::string& text) {
  // Folded in the same way as the rows, or the comparison would depend on case. Text made only of
  // blanks ends up empty and filters nothing.
  const std::string needle = text::casefold(text::strip(text));
  std::vector<const CoverageData::Row*> out;
  for (const auto& row : data.rows) {
    if (kind && data.roots[row.root].entries[row.entry].kind != *kind) continue;
    if (!needle.empty() && row.folded.find(needle) == std::string::npos) continue;
    out.push_back(&row);
  }
  return out;
}

std::string coverage_count_text(size_t matching) {
  std::string t = number(static_cast<long long>(matching)) + (matching == 1 ? " Eintrag" : " Einträge");
  // Exactly 1,000 matches still fit the list, so the addition starts at 1,001. The limit is the
  // one apply_filter() stops at.
  if (matching > kCoverageListLimit)
    t += " · die ersten " + number(static_cast<long long>(kCoverageListLimit)) + " werden angezeigt";
  return t;
}

// Takes the matches as given, without the display limit. They have to come from this same data,
// since their indexes are looked up in its roots.
TableRows coverage_export_rows(const CoverageData& data, const std::vector<const CoverageData::Row*>& matches) {
  TableRows rows{{"Ordner", "Art", "Pfad", "Grund"}};
  rows.reserve(matches.size() + 1);
  for (const auto* m : matches) {
    const auto& root = data.roots[m->root];
    const auto& e = root.entries[m->entry];
    rows.push_back({text::sanitize_utf8(root.root), index::coverage_kind_label(e.kind), text::sanitize_utf8(e.path),
                    text::sanitize_utf8(e.reason)});
  }
  return rows;
}

// The base class is initialised before host_, so host.env.window is read before host is moved
// from. Swapping that would hand QDialog a moved-from value.
CoverageDialog::CoverageDialog(CoverageHost host) : QDialog(host.env.window), host_(std::move(host)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName("coverage");
  setWindowTitle("Indexabdeckung");
  resize(1180, 720);
  host_.env.apply_icon(this);
  const Palette& c = host_.env.colors;
  setStyleSheet(QString("QDialog#coverage { background: %1; }").arg(q(c.bg)));

  auto* body = new QVBoxLayout(this);
  body->setContentsMargins(22, 18, 22, 16);
  body->setSpacing(10);
  auto* title = text_label("Indexabdeckung", this);
  title->setProperty("role", "title");
  body->addWidget(title);
  auto* intro = text_label(
      "Was der Index von jedem Ordner enthält, und welche PDF-Dateien fehlen – mit dem Grund.", this);
  intro->setProperty("role", "muted");
  body->addWidget(intro);
  status = text_label(this);
  status->setProperty("role", "subtitle");
  body->addWidget(status);

  figures = new QTableWidget(this);
  const auto titles = coverage_figure_titles();
  figures->setColumnCount(static_cast<int>(titles.size()));
  QStringList heads;
  for (const auto& t : titles) heads << q(t);
  figures->setHorizontalHeaderLabels(heads);
  figures->verticalHeader()->hide();
  figures->setEditTriggers(QAbstractItemView::NoEditTriggers);
  figures->setSelectionMode(QAbstractItemView::NoSelection);
  figures->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  // The folder column takes the width left by the others, which fit their contents; this has to
  // follow the call for all columns, which would otherwise override it.
  figures->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  // Long roots keep their beginning and their last folders in view.
  figures->setTextElideMode(Qt::ElideMiddle);
  figures->setWordWrap(false);
  body->addWidget(figures);

  auto* filter_row = new QHBoxLayout();
  filter_row->setSpacing(8);
  auto* show = text_label("Anzeigen", this);
  show->setProperty("role", "muted");
  kind_filter = new QComboBox(this);
  kind_filter->addItem("Alle fehlenden Dateien");
  for (auto k : kKinds) kind_filter->addItem(index::coverage_kind_label(k));
  text_filter = new QLineEdit(this);
  text_filter->setPlaceholderText("Pfad oder Grund enthält …");
  text_filter->setClearButtonEnabled(true);
  count = text_label(this);
  count->setProperty("role", "muted");
  filter_row->addWidget(show);
  filter_row->addWidget(kind_filter);
  filter_row->addWidget(text_filter, 1);
  filter_row->addWidget(count);
  body->addLayout(filter_row);

  list = new QTreeWidget(this);
  list->setRootIsDecorated(false);
  list->setUniformRowHeights(true);
  list->setColumnCount(3);
  list->setHeaderLabels({"Art", "Pfad", "Grund"});
  list->header()->resizeSection(0, 150);
  list->header()->resizeSection(1, 520);
  list->header()->setStretchLastSection(true);
  body->addWidget(list, 1);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  export_button = new QPushButton("Als CSV exportieren", this);
  export_button->setProperty("role", "secondary");
  refresh_button = new QPushButton("Aktualisieren", this);
  refresh_button->setProperty("role", "secondary");
  close_button = new QPushButton("Schließen", this);
  // In a QDialog push buttons are auto-default, so Enter in the text filter would press one of
  // them, such as the export.
  for (QPushButton* b : {export_button, refresh_button, close_button}) b->setAutoDefault(false);
  buttons->addWidget(export_button);
  buttons->addWidget(refresh_button);
  buttons->addStretch(1);
  buttons->addWidget(close_button);
  body->addLayout(buttons);

  // Connected after the combo box is filled, so adding its entries does not trigger the filter.
  connect(kind_filter, &QComboBox::currentIndexChanged, this, host_.env.action([this] { apply_filter(); }));
  connect(text_filter, &QLineEdit::textChanged, this, host_.env.action([this] { apply_filter(); }));
  connect(export_button, &QPushButton::clicked, this, host_.env.action([this] { export_csv(); }));
  connect(refresh_button, &QPushButton::clicked, this, host_.env.action([this] { load(); }));
  connect(close_button, &QPushButton::clicked, this, &QDialog::close);

  // Centred over the main window: at 1400 wide the dialog starts (1400 - 1180) / 2 = 110 pixels
  // in. A smaller window gives an offset of 0, not a negative one.
  if (const QWidget* app = host_.env.window)
    move(app->x() + std::max(0, (app->width() - width()) / 2), app->y() + std::max(0, (app->height() - height()) / 2));
  // Comes last because load() already uses the status label and the buttons.
  load();
}

CoverageDialog::~CoverageDialog() {
  // A walk still going ends at its next file; its answer is dropped with the token.
  if (cancel_) cancel_->set();
}

// Cancels the load before it, if there is one, and starts another with its own token. The previous
// report stays in data_ and on screen until the new answer arrives.
void CoverageDialog::load() {
  if (cancel_) cancel_->set();
  cancel_ = std::make_shared<Event>();
  loading_ = true;
  refresh_button->setEnabled(false);
  export_button->setEnabled(false);
  status->setText("Indexabdeckung wird ermittelt … (erreichbare Ordner werden nach fehlenden PDF-Dateien durchsucht)");
  // Answers reach this dialog only while it exists, and only the newest load counts.
  const Tasks tasks(alive_);
  tasks.run(
      "coverage-report",
      [open = host_.index, roots = host_.roots, reachable = host_.reachable, cancel = cancel_] {
        std::vector<index::RootCoverage> report;
        std::string error;
        try {
          index::CoverageOptions opt;
          opt.reachable = reachable;
          opt.cancel = cancel.get();
          report = open()->coverage(roots, opt);
        } catch (const std::exception& e) {
          log::write_with_trace("Indexabdeckung konnte nicht ermittelt werden", e);
          // A failure travels back as text, with an empty report beside it, so that it can be
          // shown on the dialog's side.
          error = e.what();
        }
        auto data = make_coverage_data(std::move(report));
        // Casting away const is allowed here because make_coverage_data() creates the object
        // non-const, and nobody else holds it yet.
        std::const_pointer_cast<CoverageData>(data)->error = error;
        return std::make_pair(cancel, data);
      },
      [this](std::pair<std::shared_ptr<Event>, std::shared_ptr<const CoverageData>> answer) {
        // Compares the tokens by identity: after a newer load() cancel_ is another Event, and this
        // answer is dropped. loading_ then stays true until the newest one arrives.
        if (answer.first != cancel_) return;
        show_data(std::move(answer.second));
      });
}

void CoverageDialog::show_data(std::shared_ptr<const CoverageData> data) {
  loading_ = false;
  refresh_button->setEnabled(true);
  // Replaced even when the report failed, so the filter cannot go on working with rows of the
  // previous report.
  data_ = std::move(data);
  // The tables are emptied and the export button stays disabled from load(), while refresh is
  // enabled again for another try.
  if (!data_->error.empty()) {
    status->setText(q("Indexabdeckung konnte nicht ermittelt werden: " + data_->error));
    figures->setRowCount(0);
    list->clear();
    count->clear();
    return;
  }
  status->setText(q(fmt::format("Stand {} · {} Ordner", german_time(timefmt::local_iso_now()), data_->roots.size())));
  figures->setRowCount(static_cast<int>(data_->roots.size()));
  for (size_t r = 0; r < data_->roots.size(); ++r) {
    const auto cells = coverage_figure_cells(data_->roots[r]);
    for (size_t col = 0; col < cells.size(); ++col) {
      auto* item = new QTableWidgetItem(q(cells[col]));
      // Columns 2 to 8 hold the figures, from "Dateien" to "Noch nicht erreicht", and are aligned
      // right; folder, state and next start are texts.
      if (col >= 2 && col <= 8) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      figures->setItem(static_cast<int>(r), static_cast<int>(col), item);
    }
    figures->item(static_cast<int>(r), 0)->setToolTip(plain_tip(q(text::sanitize_utf8(data_->roots[r].root))));
    if (data_->roots[r].resume_after)
      figures->item(static_cast<int>(r), 9)->setToolTip(plain_tip(q(text::sanitize_utf8(*data_->roots[r].resume_after))));
    if (!data_->roots[r].walked)
      figures->item(static_cast<int>(r), 8)->setToolTip("Der Ordner war nicht erreichbar oder noch nicht geprüft.");
  }
  // As high as its rows, up to about six; more scroll.
  const int rows = std::clamp(figures->rowCount(), 1, 6);
  figures->setFixedHeight(figures->horizontalHeader()->height() + rows * figures->verticalHeader()->defaultSectionSize() +
                          2 * figures->frameWidth() + 2);
  apply_filter();
}

// The pointers returned lead into data_ and must not be kept beyond the next show_data(), which
// replaces it.
std::vector<const CoverageData::Row*> CoverageDialog::matches() const {
  if (!data_) return {};
  std::optional<index::CoverageKind> kind;
  // Index 0 is the entry for all kinds, and an empty selection is -1; both leave kind unset.
  if (kind_filter->currentIndex() > 0) kind = kKinds[kind_filter->currentIndex() - 1];
  return coverage_matches(*data_, kind, s(text_filter->text()));
}

void CoverageDialog::apply_filter() {
  // The filters can be used while the first report is still being made, when there is nothing to
  // list yet.
  if (!data_) return;
  const auto found = matches();
  // Repainting is paused and the items are added in one call, so that up to 1,000 rows are drawn
  // once and not one by one.
  list->setUpdatesEnabled(false);
  list->clear();
  QList<QTreeWidgetItem*> items;
  for (size_t i = 0; i < found.size() && i < kCoverageListLimit; ++i) {
    const auto& e = data_->roots[found[i]->root].entries[found[i]->entry];
    items << new QTreeWidgetItem(QStringList{q(index::coverage_kind_label(e.kind)), q(text::sanitize_utf8(e.path)),
                                             q(e.reason)});
    items.back()->setToolTip(2, plain_tip(q(e.reason)));
  }
  list->addTopLevelItems(items);
  list->setUpdatesEnabled(true);
  // Counts all matches, not just the listed ones: with 1,234 found the list ends at 1,000, but the
  // label still gives the full number.
  count->setText(q(coverage_count_text(found.size())));
  export_button->setEnabled(!found.empty());
}

// Exports what the two filters currently let through, computed afresh from data_ and not read from
// the list. Cancelling the file dialog ends it silently; a failed write is logged and shown, and
// the dialog stays open.
void CoverageDialog::export_csv() {
  Dialogs& boxes = host_.env.boxes();
  const auto found = matches();
  if (found.empty()) {
    boxes.info(this, host_.env.app_name, "Keine Einträge vorhanden.");
    return;
  }
  const QString file = boxes.save_file(this, ".csv", "CSV", "*.csv");
  if (file.isEmpty()) return;
  try {
    // Every matching file, not only the first 1,000 on screen.
    write_table(platform::u8path(s(file)), coverage_export_rows(*data_, found), "csv");
  } catch (const std::exception& e) {
    log::write_with_trace("Export fehlgeschlagen", e);
    boxes.error(this, host_.env.app_name, q(std::string("Export fehlgeschlagen:\n") + e.what()));
  }
}

}  // namespace kx::ui
