#pragma once
// The hits of one result page as a table, and the sorting view over it. Sorting goes by
// the hits themselves: pages and dates as numbers, names in German collation.
#include <QAbstractTableModel>
#include <QCollator>
#include <QFontMetrics>
#include <QSortFilterProxyModel>
#include <QString>
#include <QStyledItemDelegate>

#include <array>
#include <vector>

#include "index/index_types.h"

namespace kx::ui {

class ResultsModel : public QAbstractTableModel {
 public:
  explicit ResultsModel(QObject* parent = nullptr);

  // Hits whose availability is "offline" are shown marked.
  void set_hits(std::vector<index::SearchHit> hits);
  const std::vector<index::SearchHit>& hits() const { return hits_; }
  const index::SearchHit& hit(int row) const { return hits_[static_cast<size_t>(row)]; }
  // The order of two rows by one column.
  bool less(int column, int left, int right) const;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  static constexpr int kHitColumn = 5;

 private:
  std::vector<index::SearchHit> hits_;
  std::vector<std::array<QString, 6>> cells_;
  QCollator collator_;
};

// A hit's snippet as its cell shows it in `width` pixels: the first marked word stays in
// view. What comes before it is cut from the left (with "…") to at most a third of the
// width; what does not fit after it is cut on the right.
QString hit_in_view(const QString& snippet, const QFontMetrics& metrics, int width);

// Draws the "Fundstelle" column with hit_in_view.
class HitDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
};

class ResultsProxy : public QSortFilterProxyModel {
 public:
  ResultsProxy(ResultsModel* source, QObject* parent);

 protected:
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

 private:
  ResultsModel* source_;
};

}  // namespace kx::ui
