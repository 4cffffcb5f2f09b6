#pragma once
// The preview tab: the selected hit's page with the searched words framed.
#include <QObject>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "index/extract_helper.h"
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

  // The page helper the previews are drawn in, started with the first one; shared with
  // the workers, which may outlive the pane at exit.
  struct Drawer {
    std::mutex m;
    std::unique_ptr<index::ExtractHelper> helper;
  };

  WindowContext& ctx_;
  long request_ = 0;
  std::shared_ptr<Drawer> drawer_ = std::make_shared<Drawer>();
};

}  // namespace kx::ui
