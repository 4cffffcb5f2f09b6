#pragma once
// The coverage dialog: per root what the index holds, and a filterable list of the
// files it lacks with the reason. The report is made on a worker thread, since it
// walks the reachable folders; the list shows the first 1,000 matching files.
#include <QDialog>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index/backend.h"
#include "ui/shared/export.h"
#include "ui/shared/ui_env.h"
#include "util/event.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTreeWidget;

namespace kx::ui {

inline constexpr size_t kCoverageListLimit = 1000;

// What the dialog reaches of the window.
struct CoverageHost {
  UiEnv env;
  // The index the settings choose; called on the worker thread (a team index may wait
  // for the network) and throws the German error of one that cannot be opened.
  std::function<std::shared_ptr<index::Backend>()> index;
  std::vector<std::string> roots;  // in their stored form
  // Whether a root is known to be reachable; called on the worker thread.
  std::function<std::optional<bool>(const std::string& root)> reachable;
};

// The report and, per listed file, the folded text the filter looks in.
struct CoverageData {
  struct Row {
    size_t root;
    size_t entry;
    std::string folded;  // path and reason, case-folded
  };
  std::vector<index::RootCoverage> roots;
  std::vector<Row> rows;
  std::string error;  // the report could not be made
};
std::shared_ptr<const CoverageData> make_coverage_data(std::vector<index::RootCoverage> roots);

// The headings and cells of the per-root table.
std::vector<std::string> coverage_figure_titles();
std::vector<std::string> coverage_figure_cells(const index::RootCoverage& r);
// "05.03.2024 10:00" of a stored local time; the text itself when it is not one.
std::string german_time(const std::string& iso);

// The rows matching the kind (none: all) and the text (case ignored), in report order.
std::vector<const CoverageData::Row*> coverage_matches(const CoverageData& data, std::optional<index::CoverageKind> kind,
                                                       const std::string& text);
// "12 Einträge", "1,234 Einträge · die ersten 1,000 werden angezeigt"
std::string coverage_count_text(size_t matching);
// Heading "Ordner", "Art", "Pfad", "Grund" and one row per match.
TableRows coverage_export_rows(const CoverageData& data, const std::vector<const CoverageData::Row*>& matches);

class CoverageDialog : public QDialog {
 public:
  explicit CoverageDialog(CoverageHost host);
  ~CoverageDialog() override;

  QLabel* status = nullptr;
  QTableWidget* figures = nullptr;
  QComboBox* kind_filter = nullptr;
  QLineEdit* text_filter = nullptr;
  QLabel* count = nullptr;
  QTreeWidget* list = nullptr;
  QPushButton* export_button = nullptr;
  QPushButton* refresh_button = nullptr;
  QPushButton* close_button = nullptr;

  // Starts a new report on a worker; the dialog stays usable meanwhile.
  void load();
  bool loading() const { return loading_; }
  void apply_filter();
  void export_csv();

 private:
  void show_data(std::shared_ptr<const CoverageData> data);
  std::vector<const CoverageData::Row*> matches() const;

  CoverageHost host_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::shared_ptr<Event> cancel_;
  std::shared_ptr<const CoverageData> data_;
  bool loading_ = false;
};

}  // namespace kx::ui
