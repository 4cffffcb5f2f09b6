/*
 * Holds one page of hits for the table, orders them and shortens their snippets for drawing.
 * set_hits() turns each hit into its six cell texts once; data() and less() then read hits_ and
 * cells_ by the same row number, so the two vectors must stay equally long. Sorting never moves
 * these rows: ResultsProxy keeps its own order and asks less() about source rows. HitDelegate
 * changes only the drawn text, not the model's.
 */
#include "ui/window/results_model.h"

#include <QColor>
#include <QLocale>

#include "ui/shared/qt_text.h"
#include "ui/shared/texts.h"
#include "ui/shared/widgets.h"

namespace kx::ui {

namespace {

enum Column { kStatus = 0, kDate = 1, kFile = 2, kPage = 3, kPath = 4, kHit = 5 };

// A hit without a page number ("-") comes before page 1.
int page_key(const index::SearchHit& h) { return h.page_number > 0 ? h.page_number : -1; }

}  // namespace

ResultsModel::ResultsModel(QObject* parent)
    : QAbstractTableModel(parent), collator_(QLocale(QLocale::German, QLocale::Germany)) {
  // Names that differ only in case compare as equal.
  collator_.setCaseSensitivity(Qt::CaseInsensitive);
}

void ResultsModel::set_hits(std::vector<index::SearchHit> hits) {
  // Both vectors change between begin and end of the reset, so views drop their old indexes and
  // don't read hits of one page with cells of another.
  beginResetModel();
  hits_ = std::move(hits);
  cells_.clear();
  cells_.reserve(hits_.size());
  for (const auto& h : hits_) {
    const auto cells = row_cells(h, h.availability == "offline");
    std::array<QString, 6> row;
    for (size_t c = 0; c < row.size(); ++c) row[c] = q(cells[c]);
    cells_.push_back(std::move(row));
  }
  endResetModel();
}

// Takes source rows and gives the ascending order. Page 9 comes before page 10, which a comparison
// of the cell texts would turn round.
bool ResultsModel::less(int column, int left, int right) const {
  const auto& a = hits_[static_cast<size_t>(left)];
  const auto& b = hits_[static_cast<size_t>(right)];
  switch (column) {
    case kPage:
      return page_key(a) < page_key(b);
    case kDate:
      return a.modified_ns < b.modified_ns;
    default:
      return collator_.compare(cells_[static_cast<size_t>(left)][static_cast<size_t>(column)],
                               cells_[static_cast<size_t>(right)][static_cast<size_t>(column)]) < 0;
  }
}

int ResultsModel::rowCount(const QModelIndex& parent) const {
  // The table is flat: a valid parent has no children, which a tree view relies on to show no
  // branches.
  return parent.isValid() ? 0 : static_cast<int>(hits_.size());
}

int ResultsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(kColumns.size());
}

QVariant ResultsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) return {};
  const size_t row = static_cast<size_t>(index.row());
  const bool offline = hits_[row].availability == "offline";
  switch (role) {
    case Qt::DisplayRole:
      return cells_[row][static_cast<size_t>(index.column())];
    case Qt::TextAlignmentRole:
      if (index.column() == kStatus || index.column() == kPage) return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
      return {};
    case Qt::ToolTipRole:
      // The whole snippet, the whole name and path: a cell shows only what fits.
      if (index.column() == kHit || index.column() == kFile || index.column() == kPath)
        return plain_tip(cells_[row][static_cast<size_t>(index.column())]);
      return {};
    case Qt::ForegroundRole:
      // The colour depends on the row alone, so an offline hit is marked across all columns. An
      // empty value leaves the view's own colour in place.
      return offline ? QVariant(QColor(kOfflineText)) : QVariant();
    case Qt::BackgroundRole:
      return offline ? QVariant(QColor(kOfflineBackground)) : QVariant();
    default:
      return {};
  }
}

QVariant ResultsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= columnCount()) return {};
  return QString::fromUtf8(kTitles[static_cast<size_t>(section)]);
}

QString hit_in_view(const QString& snippet, const QFontMetrics& metrics, int width) {
  const int mark = snippet.indexOf('[');
  // The text stays as it is without a mark (-1), with the mark at the very start (0), or when
  // everything up to the closing bracket fits. If that bracket is missing, the measured part is
  // empty and fits too.
  if (mark <= 0 || width <= 0 || metrics.horizontalAdvance(snippet.left(snippet.indexOf(']', mark) + 1)) <= width)
    return snippet;
  // With a width of 300 and a mark ending at 420 pixels, the text before it shrinks to at most
  // 100.
  const QString before = metrics.elidedText(snippet.left(mark), Qt::ElideLeft, width / 3);
  return before + snippet.mid(mark);
}

void HitDelegate::initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const {
  // The base class fills in the text and font that the lines below work on, so it has to run
  // first.
  QStyledItemDelegate::initStyleOption(option, index);
  if (index.column() != ResultsModel::kHitColumn) return;
  // The cell's text margins, as the style leaves them on either side.
  const int room = option->rect.width() - 8;
  option->text = hit_in_view(option->text, option->fontMetrics, room);
  option->textElideMode = Qt::ElideRight;
}

ResultsProxy::ResultsProxy(ResultsModel* source, QObject* parent) : QSortFilterProxyModel(parent), source_(source) {
  setSourceModel(source);
  // Sorted only on request: a new page shows the hits in the order the search ranked them.
  setDynamicSortFilter(false);
}

bool ResultsProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  // The proxy passes source indexes, so their rows go to less() unmapped. Descending order is the
  // base class's work.
  return source_->less(left.column(), left.row(), right.row());
}

}  // namespace kx::ui
