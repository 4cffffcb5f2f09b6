#pragma once
// The preview tab: the selected hit's page with the places the search matched framed,
// enlarged and reduced on request (buttons, Ctrl+wheel, Ctrl+Plus/Minus).
#include <QObject>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "index/extract_helper.h"
#include "index/index_types.h"
#include "index/snippet.h"
#include "ui/window/window_context.h"

class QLabel;
class QPushButton;
class QScrollArea;

namespace kx::ui {

class PreviewPane : public QObject {
 public:
  PreviewPane(WindowContext& ctx, QWidget* parent);

  QWidget* tab = nullptr;
  QLabel* title = nullptr;
  QScrollArea* scroll = nullptr;
  QLabel* canvas = nullptr;
  QPushButton* smaller = nullptr;
  QPushButton* larger = nullptr;
  QPushButton* page_width = nullptr;
  QPushButton* whole_page = nullptr;
  QLabel* zoom_label = nullptr;

  // Shows `row`'s page with the places `marks` choose framed; a hit under an offline root
  // gets a note.
  void show(const index::SearchHit& row, const index::Marks& marks);
  // The zoom asked for: pdf::kFitPage (the start), pdf::kFitWidth or a factor. The page
  // shown is drawn again at it.
  void set_zoom(float zoom);
  void zoom_by(int steps);  // one step is a quarter larger (or smaller)
  float zoom_drawn() const { return drawn_zoom_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void render(const index::SearchHit& row, long request, const index::Marks& marks);
  void failed(const QString& why);

  // The page helper the previews are drawn in, started with the first one; shared with
  // the workers, which may outlive the pane at exit.
  struct Drawer {
    std::mutex m;
    std::unique_ptr<index::ExtractHelper> helper;
  };

  WindowContext& ctx_;
  long request_ = 0;
  std::shared_ptr<Drawer> drawer_ = std::make_shared<Drawer>();
  std::optional<index::SearchHit> shown_;
  index::Marks marks_;
  float zoom_ = 0.0f;        // asked for (pdf::kFitPage)
  float drawn_zoom_ = 0.0f;  // of the picture shown
};

}  // namespace kx::ui
