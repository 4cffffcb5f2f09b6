#pragma once
// The hits of one result page as a table, and the sorting view over it. Sorting goes by
// the hits themselves: pages and dates as numbers, names in German collation.
#include <QAbstractTableModel>
#include <QCollator>
#include <QSortFilterProxyModel>
#include <QString>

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

 private:
  std::vector<index::SearchHit> hits_;
  std::vector<std::array<QString, 6>> cells_;
  QCollator collator_;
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
