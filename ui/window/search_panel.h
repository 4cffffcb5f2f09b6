#pragma once
// The search card and the page bar: the query with its filters, live search, word
// parts, and paging through the hits. Each search runs beside the window; an answer
// for a search that a newer one has replaced is dropped.
#include <QDialog>
#include <QLabel>
#include <QObject>
#include <QPointer>

#include <functional>
#include <string>
#include <vector>

#include "index/index_types.h"
#include "index/snippet.h"
#include "ui/window/window_context.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace kx::ui {

// The help behind "?": every operator of the query language with an example.
extern const char* const kQueryHelp;

class SearchPanel : public QObject {
 public:
  SearchPanel(WindowContext& ctx, QWidget* parent);

  QWidget* card = nullptr;  // the query row and the filters
  QLineEdit* entry = nullptr;
  QPushButton* search_button = nullptr;
  QPushButton* filter_toggle = nullptr;
  QWidget* filter_frame = nullptr;
  QComboBox* ff = nullptr;
  QLineEdit* date_from = nullptr;
  QLineEdit* date_to = nullptr;
  QCheckBox* live = nullptr;
  QCheckBox* word_parts = nullptr;
  QComboBox* order = nullptr;  // "Sortierung"
  QPushButton* help_button = nullptr;  // "?": the query language in German

  QWidget* page_bar = nullptr;
  QPushButton* prev_button = nullptr;
  QPushButton* next_button = nullptr;
  QLabel* page_label = nullptr;
  QLineEdit* page_entry = nullptr;
  QPushButton* page_go_button = nullptr;

  long generation = 0;
  bool running = false;
  int page = 0;
  const int page_size = 100;
  bool has_more = false;
  bool filters_visible = false;

  void schedule();
  void run(bool errors = true, bool keep_page = false);
  void previous_page();
  void next_page();
  void jump_to_page();
  void toggle_filters();
  void set_word_parts(bool on);
  void set_order(int index_in_box);
  void refresh_filters();
  // The words of the query with their other spellings, as the search matched them.
  index::Marks marks() const;
  // The query language's help, formatted, beside the window (one at a time).
  void show_help();
  QPointer<QDialog> help;
  QLabel* help_text = nullptr;

  // A new page of hits arrived; the query was emptied; the history got a new entry.
  std::function<void(std::vector<index::SearchHit> hits)> show_hits;
  std::function<void()> clear_hits;
  std::function<void()> history_changed;

 private:
  void apply_results(long generation, const std::string& query, std::vector<index::SearchHit> hits, bool has_more,
                     double elapsed, int page, const index::SearchInfo& info);
  void failed(long generation, const std::string& error, bool errors);

  WindowContext& ctx_;
  QTimer* search_after_ = nullptr;
  std::vector<std::string> found_forms_;  // other forms of the typed words, framed in the preview
};

}  // namespace kx::ui
