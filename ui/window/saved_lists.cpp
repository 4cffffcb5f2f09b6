/*
 * Fills two list tabs from the stored user lists and turns actions on their rows into calls: a
 * history query goes to search_again, a favourite's path and page to open_hit of the window
 * context. A favourite's list entry is only a label; its data sits in fav_rows at the same index,
 * so widget and vector are refilled together. Adding and removing change the store first, then
 * reload both. Buttons, double click, Delete key and context menu all act on the current row.
 * search_again has to be set before a history row is used.
 */
#include "ui/window/saved_lists.h"

#include <QAction>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMenu>
#include <QVBoxLayout>

#include "base/log.h"
#include "ui/shared/qt_text.h"
#include "ui/shared/texts.h"
#include "ui/shared/widgets.h"

namespace kx::ui {

SavedLists::SavedLists(WindowContext& ctx, QWidget* parent) : QObject(parent), ctx_(ctx) {
  const UiEnv& env = ctx_.env;
  history_tab = new QWidget(parent);
  history_tab->setProperty("role", "surface");
  auto* hvl = new QVBoxLayout(history_tab);
  hvl->setContentsMargins(8, 8, 8, 8);
  history = new QListWidget(history_tab);
  hvl->addWidget(history);
  connect(history, &QListWidget::itemDoubleClicked, this, env.action([this] { use_history(); }));
  favorites_tab = new QWidget(parent);
  favorites_tab->setProperty("role", "surface");
  auto* fvl = new QVBoxLayout(favorites_tab);
  fvl->setContentsMargins(8, 8, 8, 8);
  favorites = new QListWidget(favorites_tab);
  favorites->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(favorites, &QListWidget::itemDoubleClicked, this, env.action([this] { open_favorite(); }));
  connect(favorites, &QWidget::customContextMenuRequested, this,
          env.action([this](const QPoint& p) { show_favorite_context_menu(p); }));
  auto* del = new QAction(favorites);
  del->setShortcut(QKeySequence::Delete);
  // Delete works while the list itself has the focus; a wider context would also claim the key
  // while the user edits text elsewhere in the window.
  del->setShortcutContext(Qt::WidgetShortcut);
  connect(del, &QAction::triggered, this, env.action([this] { remove_selected_favorite(); }));
  favorites->addAction(del);
  fvl->addWidget(favorites, 1);
  auto* fav_buttons = new QHBoxLayout();
  auto* open_fav = button("Öffnen", "secondary", favorites_tab);
  auto* remove_fav = button("Aus Favoriten entfernen", "secondary", favorites_tab);
  connect(open_fav, &QPushButton::clicked, this, env.action([this] { open_favorite(); }));
  connect(remove_fav, &QPushButton::clicked, this, env.action([this] { remove_selected_favorite(); }));
  fav_buttons->addWidget(open_fav);
  fav_buttons->addWidget(remove_fav);
  fav_buttons->addStretch(1);
  fvl->addLayout(fav_buttons);
}

void SavedLists::refresh_history() {
  history->clear();
  try {
    for (const auto& h : ctx_.lists->history()) history->addItem(q(h));
  } catch (const std::exception& e) {
    log::write_with_trace("Suchverlauf konnte nicht gelesen werden", e);
  }
}

void SavedLists::use_history() {
  QListWidgetItem* item = history->currentItem();
  // An item can stay current after its selection was cleared, so both are checked. text() returns
  // a string of its own, which stays valid even if the search refills this list.
  if (!item || !item->isSelected()) return;
  search_again(item->text());
}

void SavedLists::refresh_favorites() {
  favorites->clear();
  try {
    fav_rows = ctx_.lists->favorites();
  } catch (const std::exception& e) {
    log::write_with_trace("Favoriten konnten nicht gelesen werden", e);
    // A failed read leaves the previous rows in the vector. They are dropped so that it matches
    // the emptied list and no index leads to an old favourite.
    fav_rows.clear();
  }
  for (const auto& f : fav_rows) favorites->addItem(q(favourite_text(f.path, f.page_number)));
}

void SavedLists::add_favorite(const index::SearchHit& row) {
  ctx_.lists->add_favorite(row.path, row.page_number);
  refresh_favorites();
}

void SavedLists::open_favorite() {
  const int i = favorites->currentRow();
  if (i < 0 || i >= static_cast<int>(fav_rows.size()) || !favorites->item(i)->isSelected()) return;
  ctx_.open_hit(fav_rows[static_cast<size_t>(i)].path, fav_rows[static_cast<size_t>(i)].page_number);
}

void SavedLists::remove_selected_favorite() {
  const UiEnv& env = ctx_.env;
  const int i = favorites->currentRow();
  if (i < 0 || i >= static_cast<int>(fav_rows.size()) || !favorites->item(i)->isSelected()) {
    env.boxes().info(env.window, env.app_name, "Bitte zuerst einen Favoriten auswählen.");
    return;
  }
  // Copied rather than referenced: what is removed is then the favourite named in the question,
  // even if fav_rows is reloaded before the answer.
  const index::Favorite f = fav_rows[static_cast<size_t>(i)];
  if (!env.boxes().ask_yes_no(env.window, env.app_name,
                              q("Favorit „" + favourite_text(f.path, f.page_number) + "“ entfernen?")))
    return;
  ctx_.lists->remove_favorite(f.path, f.page_number);
  refresh_favorites();
}

void SavedLists::show_favorite_context_menu(const QPoint& pos) {
  const UiEnv& env = ctx_.env;
  if (favorites->count() == 0) return;
  QListWidgetItem* item = favorites->itemAt(pos);
  if (!item) item = favorites->item(favorites->count() - 1);  // below the last entry
  // The menu's actions take no row; they read the current, selected one. The row therefore has to
  // be switched before the menu opens.
  favorites->clearSelection();
  favorites->setCurrentItem(item);
  item->setSelected(true);
  QMenu menu(env.window);
  menu.addAction("Öffnen", this, env.action([this] { open_favorite(); }));
  menu.addAction("Aus Favoriten entfernen", this, env.action([this] { remove_selected_favorite(); }));
  menu.exec(favorites->viewport()->mapToGlobal(pos));
}

}  // namespace kx::ui
