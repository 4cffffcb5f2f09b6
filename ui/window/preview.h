#pragma once
// The preview tab: the selected hit's page with the searched words framed.
#include <QObject>

#include <string>
#include <vector>

#include "index/index_types.h"
#include "ui/window/window_context.h"

class QLabel;

namespace kx::ui {

class PreviewPane : public QObject {
 public:
  PreviewPane(WindowContext& ctx, QWidget* parent);

  QWidget* tab = nullptr;
  QLabel* title = nullptr;
  QLabel* canvas = nullptr;

  // Shows `row`'s page with `words` framed; a hit under an offline root gets a note.
  void show(const index::SearchHit& row, const std::vector<std::string>& words);

 private:
  void render(const index::SearchHit& row, long request, const std::vector<std::string>& words);

  WindowContext& ctx_;
  long request_ = 0;
};

}  // namespace kx::ui
