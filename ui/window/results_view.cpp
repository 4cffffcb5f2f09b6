/*
 * Shows a page of hits in a sortable table and carries out what the user asks of the selected one:
 * open it, open its folder, copy or show its path. Hits go from show_hits() into the model, and
 * the view sees them through the sorting proxy. Row numbers from the view are therefore proxy
 * rows, and selected_row() maps them back before it asks the model. The actions that need a path
 * get it from selected_result_path(), which also tells the user why there is none.
 */
#include "ui/window/results_view.h"
#include "platform/u8path.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QProcess>
#include <QSignalBlocker>
#include <QTreeView>
#include <QUrl>

#include <algorithm>
#include <iterator>
#include <filesystem>

#include "base/log.h"
#include "index/paths.h"
#include "ui/shared/qt_text.h"
#include "ui/shared/texts.h"

namespace kx::ui {

ResultsView::ResultsView(WindowContext& ctx, QWidget* parent) : QObject(parent), ctx_(ctx) {
  const UiEnv& env = ctx_.env;
  model = new ResultsModel(this);
  proxy = new ResultsProxy(model, this);
  view = new QTreeView(parent);
  view->setModel(proxy);
  // The view doesn't take ownership of a delegate, so the delegate gets the view as its parent and
  // is deleted with it.
  view->setItemDelegateForColumn(ResultsModel::kHitColumn, new HitDelegate(view));
  view->setRootIsDecorated(false);
  view->setItemsExpandable(false);
  for (int i = 0; i < 6; ++i) view->setColumnWidth(i, kColumnFits[i].width);
  // Widths follow the table's width (below); a border dragged past a minimum stops there.
  view->viewport()->installEventFilter(this);
  connect(view->header(), &QHeaderView::sectionResized, this, [this](int i, int, int size) {
    // resizeSection() emits this signal again, but with the minimum itself, which is no longer
    // below the minimum, so it ends after one extra call.
    if (i >= 0 && i < 6 && size < kColumnFits[i].minimum) view->header()->resizeSection(i, kColumnFits[i].minimum);
  });
  view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setContextMenuPolicy(Qt::CustomContextMenu);
  view->header()->setSectionsClickable(true);
  view->header()->setStretchLastSection(false);  // the fitting below shares the width out
  view->setUniformRowHeights(true);
  connect(view->header(), &QHeaderView::sectionClicked, this,
          env.action([this](int i) { sort(kColumns[static_cast<size_t>(i)]); }));
  // setModel() gives the view a new selection model, so this connection has to come after it.
  connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this, env.action([this] {
            if (selection_changed) selection_changed();
          }));
  connect(view, &QAbstractItemView::doubleClicked, this, env.action([this] { open_selected(); }));
  connect(view, &QWidget::customContextMenuRequested, this,
          env.action([this](const QPoint& p) { show_context_menu(p); }));
}

// Shares `available` out among the columns that stretch, and leaves the others as they are. Too
// wide a table shrinks pixel by pixel, too narrow a one grows in equal parts.
std::vector<int> fit_columns(std::vector<int> widths, int available) {
  const size_t n = std::min(widths.size(), std::size(kColumnFits));
  int delta = available;
  for (int w : widths) delta -= w;
  // Each turn takes one pixel from the widest stretching column still above its minimum, so wide
  // columns come down to the level of the next before that one gives way. On a tie the first one
  // gives. When all are at their minimum the loop ends, and the sum stays above `available`.
  while (delta < 0) {
    size_t widest = n;
    for (size_t i = 0; i < n; ++i)
      if (kColumnFits[i].stretches && widths[i] > kColumnFits[i].minimum && (widest == n || widths[i] > widths[widest]))
        widest = i;
    if (widest == n) break;
    --widths[widest];
    ++delta;
  }
  if (delta > 0) {
    std::vector<size_t> open;
    for (size_t i = 0; i < n; ++i)
      if (kColumnFits[i].stretches) open.push_back(i);
    const int count = static_cast<int>(open.size());
    // The remainder goes to the first columns, one pixel each: 8 pixels over three columns give 3,
    // 3 and 2. With no stretching column the loop doesn't run, so nothing is divided by 0.
    for (int k = 0; k < count; ++k)
      widths[open[static_cast<size_t>(k)]] += delta / count + (k < delta % count ? 1 : 0);
  }
  return widths;
}

bool ResultsView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view->viewport() && event->type() == QEvent::Resize) {
    QHeaderView* header = view->header();
    std::vector<int> widths;
    for (int i = 0; i < header->count(); ++i) widths.push_back(header->sectionSize(i));
    widths = fit_columns(std::move(widths), view->viewport()->width());
    // Only sections whose width changes are resized, which spares needless sectionResized signals.
    // The event itself goes on to the view, which needs it for its own layout.
    for (int i = 0; i < header->count(); ++i)
      if (header->sectionSize(i) != widths[static_cast<size_t>(i)]) header->resizeSection(i, widths[static_cast<size_t>(i)]);
  }
  return QObject::eventFilter(watched, event);
}

void ResultsView::show_hits(std::vector<index::SearchHit> hits) {
  // The offline mark must be set before the model gets the hits, because it builds the cell texts
  // from it.
  for (auto& row : hits)
    if (ctx_.row_offline(row)) row.availability = "offline";
  proxy->sort(-1);  // the search's own order
  model->set_hits(std::move(hits));
}

void ResultsView::clear() {
  proxy->sort(-1);
  model->set_hits({});
}

int ResultsView::row_count() const { return proxy->rowCount(); }

QString ResultsView::cell(int row, int column) const { return proxy->index(row, column).data().toString(); }

void ResultsView::sort(const std::string& col) {
  // Worked out before sort_col_ is overwritten. Clicking one column three times gives ascending,
  // descending, ascending; another column starts ascending.
  const bool descending = sort_col_ && *sort_col_ == col && !sort_rev_;
  sort_col_ = col;
  sort_rev_ = descending;
  const int c = static_cast<int>(std::find(kColumns.begin(), kColumns.end(), col) - kColumns.begin());
  // The selection model follows the rows through the new order; the preview already
  // shows the selected hit, so its signals stay quiet meanwhile.
  {
    const QSignalBlocker quiet(view->selectionModel());
    proxy->sort(c, descending ? Qt::DescendingOrder : Qt::AscendingOrder);
  }
  if (view->currentIndex().isValid()) view->scrollTo(view->currentIndex());
}

// Gives the topmost selected hit as the table is sorted now, or null without a selection. The
// pointer leads into the model's own list and is valid only until the next set_hits().
const index::SearchHit* ResultsView::selected_row() const {
  int first = -1;
  // selectedRows() promises no order, so the smallest row is searched for.
  for (const QModelIndex& i : view->selectionModel()->selectedRows())
    if (first < 0 || i.row() < first) first = i.row();
  if (first < 0) return nullptr;
  const QModelIndex source = proxy->mapToSource(proxy->index(first, 0));
  if (!source.isValid() || source.row() >= model->rowCount()) return nullptr;
  return &model->hit(source.row());
}

// The titles come first, then the rows in the order shown, with the texts as the cells hold them.
TableRows ResultsView::table_rows() const {
  TableRows rows;
  std::vector<std::string> header;
  for (int c = 0; c < proxy->columnCount(); ++c) header.push_back(s(proxy->headerData(c, Qt::Horizontal).toString()));
  rows.push_back(std::move(header));
  for (int r = 0; r < proxy->rowCount(); ++r) {
    std::vector<std::string> row;
    for (int c = 0; c < proxy->columnCount(); ++c) row.push_back(s(cell(r, c)));
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::pair<index::SearchHit, std::string>> ResultsView::selected_result_path() {
  const UiEnv& env = ctx_.env;
  if (!view->selectionModel()->hasSelection()) {
    env.boxes().info(env.window, env.app_name, "Bitte zuerst eine Fundstelle auswählen.");
    return std::nullopt;
  }
  const index::SearchHit* row = selected_row();
  if (!row || row->path.empty()) {
    env.boxes().warning(env.window, env.app_name, "Für diese Fundstelle ist kein Dateipfad gespeichert.");
    return std::nullopt;
  }
  // The hit is handed out as a copy, so it stays valid if the model is filled again while a
  // caller's message box is open.
  return std::pair{*row, index::absolute_normalized(platform::u8path(row->path))};
}

void ResultsView::open_selected() {
  const index::SearchHit* row = selected_row();
  // A double click without a selected hit ends quietly, unlike the path actions, which show a
  // message.
  if (!row) return;
  if (ctx_.row_offline(*row)) {
    ctx_.env.boxes().warning(ctx_.env.window, ctx_.env.app_name,
                             "Diese Datei liegt auf einem in dieser Sitzung nicht erreichbaren Speicherort.");
    return;
  }
  ctx_.open_hit(row->path, row->page_number);
}

void ResultsView::open_selected_location() {
  const UiEnv& env = ctx_.env;
  auto sel = selected_result_path();
  if (!sel) return;
  auto& [row, path] = *sel;
  auto state = ctx_.root_state_for_path(path);
  // Either sign is enough: the mark set when the hits were shown, or the root's state now. An
  // empty state means no answer for this path and doesn't stop the action; only a definite false
  // does.
  if (row.availability == "offline" || (state && !*state)) {
    env.boxes().warning(env.window, env.app_name, "Der Speicherort dieser Datei ist in dieser Sitzung offline.");
    return;
  }
  if (auto refused = ctx_.refuse_opening(path)) {
    log::warning("Speicherort nicht geöffnet: {} ({})", path, *refused);
    env.boxes().warning(env.window, env.app_name, q(*refused));
    return;
  }
#ifdef _WIN32
  // Explorer opens the folder with the file selected; the other branch opens just the parent
  // folder. `ok` says only that the start worked.
  bool ok = QProcess::startDetached("explorer.exe", {"/select,", q(path)});
#else
  bool ok = QDesktopServices::openUrl(QUrl::fromLocalFile(q(platform::u8text(platform::u8path(path).parent_path()))));
#endif
  if (!ok)
    env.boxes().error(env.window, env.app_name, "Der Speicherort konnte nicht geöffnet werden:\nStart fehlgeschlagen");
}

void ResultsView::copy_selected_path() {
  auto sel = selected_result_path();
  if (!sel) return;
  QApplication::clipboard()->setText(q(sel->second));
  QCoreApplication::processEvents();
  ctx_.set_status("Dateipfad wurde in die Zwischenablage kopiert.");
}

void ResultsView::show_selected_path() {
  auto sel = selected_result_path();
  if (!sel) return;
  ctx_.env.boxes().info(ctx_.env.window, "Dateipfad", q(sel->second));
}

void ResultsView::show_context_menu(const QPoint& pos) {
  const UiEnv& env = ctx_.env;
  const QModelIndex at = view->indexAt(pos);
  if (at.isValid()) {
    // The clicked row becomes the only selected one. The actions take the topmost selected hit, so
    // with several rows still selected they could act on another than the one clicked. A click on
    // empty space leaves the selection alone.
    view->selectionModel()->setCurrentIndex(
        at, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  QMenu menu(env.window);
  menu.addAction("PDF öffnen", this, env.action([this] { open_selected(); }));
  menu.addAction("Speicherort öffnen", this, env.action([this] { open_selected_location(); }));
  menu.addAction("Pfad kopieren", this, env.action([this] { copy_selected_path(); }));
  menu.addAction("Dateipfad anzeigen", this, env.action([this] { show_selected_path(); }));
  menu.addSeparator();
  menu.addAction("Als Favorit speichern", this, env.action([this] {
    if (add_favorite) add_favorite();
  }));
  // `pos` is in viewport coordinates, hence the mapping from the viewport. exec() returns once the
  // menu is closed, so the menu can live on the stack.
  menu.exec(view->viewport()->mapToGlobal(pos));
}

}  // namespace kx::ui
