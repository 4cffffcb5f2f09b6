#pragma once
// The history and favourites tabs: earlier queries to search again, saved hits to open.
#include <QObject>
#include <QString>

#include <functional>
#include <vector>

#include "index/index_types.h"
#include "ui/window/window_context.h"

class QListWidget;
class QPoint;

namespace kx::ui {

class SavedLists : public QObject {
 public:
  SavedLists(WindowContext& ctx, QWidget* parent);

  QWidget* history_tab = nullptr;
  QListWidget* history = nullptr;
  QWidget* favorites_tab = nullptr;
  QListWidget* favorites = nullptr;
  std::vector<index::Favorite> fav_rows;

  void refresh_history();
  void use_history();
  void refresh_favorites();
  void add_favorite(const index::SearchHit& row);
  void open_favorite();
  void remove_selected_favorite();

  // A query from the history to search again.
  std::function<void(const QString& query)> search_again;

 private:
  void show_favorite_context_menu(const QPoint& pos);

  WindowContext& ctx_;
};

}  // namespace kx::ui
