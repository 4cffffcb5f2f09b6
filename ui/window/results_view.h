#pragma once
// The result table: the hits of the shown page, their sorting, the selection and the
// actions on the selected hit (open, its folder, its path).
#include <QObject>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index/index_types.h"
#include "ui/shared/export.h"
#include "ui/window/results_model.h"
#include "ui/window/window_context.h"

class QPoint;
class QTreeView;

namespace kx::ui {

// A column's width as first shown, the least it may be given, and whether it takes its
// share when the table grows or shrinks.
struct ColumnFit {
  int width;
  int minimum;
  bool stretches;
};
// The widths of the result table's columns, in their order.
inline constexpr ColumnFit kColumnFits[] = {{62, 56, false},  {145, 110, true}, {230, 120, true},
                                            {70, 55, true},   {340, 150, true}, {460, 180, true}};

// The columns' widths after the table became `available` pixels wide. More room is shared
// out evenly among the stretching columns; less is taken from the widest of them first
// (a long snippet or path gives before a file name or the date is cut), none below its minimum. Only
// when all of them are at their minimum do the columns need more than `available`.
std::vector<int> fit_columns(std::vector<int> widths, int available);

class ResultsView : public QObject {
 public:
  ResultsView(WindowContext& ctx, QWidget* parent);

  QTreeView* view = nullptr;
  ResultsModel* model = nullptr;
  ResultsProxy* proxy = nullptr;

  // A new page of hits in the search's order; hits under offline roots are marked.
  void show_hits(std::vector<index::SearchHit> hits);
  void clear();
  // The first click on a column sorts ascending, the next on the same one descending.
  // The selected hits stay selected.
  void sort(const std::string& column);
  int row_count() const;
  // The shown text of a cell, in the order the table shows.
  QString cell(int row, int column) const;
  // The first selected hit in the table's order.
  const index::SearchHit* selected_row() const;
  // The headings and the rows as the table shows them.
  TableRows table_rows() const;

  void open_selected();
  void open_selected_location();
  void copy_selected_path();
  void show_selected_path();

  std::function<void()> selection_changed;
  std::function<void()> add_favorite;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::optional<std::pair<index::SearchHit, std::string>> selected_result_path();
  void show_context_menu(const QPoint& pos);

  WindowContext& ctx_;
  std::optional<std::string> sort_col_;
  bool sort_rev_ = false;
};

}  // namespace kx::ui
