#include "ui/window/preview.h"
#include "platform/u8path.h"

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "pdf/pdf.h"
#include "ui/shared/qt_text.h"
#include "ui/shared/widgets.h"

namespace kx::ui {

PreviewPane::PreviewPane(WindowContext& ctx, QWidget* parent) : QObject(parent), ctx_(ctx) {
  tab = new QWidget(parent);
  tab->setProperty("role", "surface");
  auto* pl = new QVBoxLayout(tab);
  pl->setContentsMargins(1, 0, 1, 1);
  title = label("Wähle eine Fundstelle aus", "muted", tab);
  title->setContentsMargins(12, 10, 12, 10);
  canvas = text_label(tab);
  canvas->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  canvas->setStyleSheet(QString("background: %1; padding: 5px;").arg(q(ctx_.env.colors.surface_alt)));
  canvas->setMinimumSize(300, 300);
  canvas->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  pl->addWidget(title);
  pl->addWidget(canvas, 1);
}

void PreviewPane::show(const index::SearchHit& row, const std::vector<std::string>& words) {
  const long request = ++request_;
  if (ctx_.row_offline(row)) {
    title->setText("Datei derzeit offline – Vorschau nicht verfügbar");
    canvas->clear();
    return;
  }
  if (auto refused = ctx_.refuse_opening(row.path)) {
    title->setText(q("Vorschau nicht möglich: " + *refused));
    canvas->clear();
    return;
  }
  render(row, request, words);
}

namespace {

// Outlines `r` (page points) in red, `width` pixels thick, on an RGB page rendered at
// `zoom` from the page's origin `at`; what falls outside the page is left out.
void frame(pdf::Pixmap& pix, const pdf::Rect& r, const pdf::Rect& at, float zoom, int width) {
  // A damaged file's text may lie anywhere, or nowhere (NaN): kept near the pixmap
  // before becoming an int.
  auto px = [](float v, int limit) {
    if (!(v > -4.0f)) return -4;
    if (!(v < static_cast<float>(limit) + 4.0f)) return limit + 4;
    return static_cast<int>(v);
  };
  const int x0 = px(std::floor((r.x0 - at.x0) * zoom), pix.width);
  const int x1 = px(std::ceil((r.x1 - at.x0) * zoom), pix.width);
  const int y0 = px(std::floor((r.y0 - at.y0) * zoom), pix.height);
  const int y1 = px(std::ceil((r.y1 - at.y0) * zoom), pix.height);
  const int half = width / 2;
  auto fill = [&](int left, int top, int right, int bottom) {  // inclusive
    for (int y = std::max(top, 0); y <= std::min(bottom, pix.height - 1); ++y)
      for (int x = std::max(left, 0); x <= std::min(right, pix.width - 1); ++x) {
        unsigned char* p = pix.samples.data() + static_cast<size_t>(y) * pix.stride + static_cast<size_t>(x) * 3;
        p[0] = 255;
        p[1] = 0;
        p[2] = 0;
      }
  };
  const int lo = -half, hi = width - 1 - half;
  fill(x0 + lo, y0 + lo, x1 + hi, y0 + hi);
  fill(x0 + lo, y1 + lo, x1 + hi, y1 + hi);
  fill(x0 + lo, y0 + lo, x0 + hi, y1 + hi);
  fill(x1 + lo, y0 + lo, x1 + hi, y1 + hi);
}

}  // namespace

void PreviewPane::render(const index::SearchHit& row, long request, const std::vector<std::string>& words) {
  // Rendering a large page can take a while: it runs beside the window, and an
  // answer for a selection that has changed meanwhile is dropped. The worker stays
  // clear of Qt's painting: it may still run while the application object and Qt's
  // globals are torn down at exit, so the pixels become an image on the GUI thread.
  const QSize box(std::max(300, canvas->width() - 10), std::max(300, canvas->height() - 10));
  const Tasks tasks = ctx_.env.tasks;
  tasks.start("preview", [this, tasks, row, request, words, box] {
    try {
      auto doc = pdf::Document::open(platform::u8path(row.path));
      const int index = std::max(row.page_number, 1) - 1;
      auto page = doc.load_page(index);
      // Drawn at the size it is shown: never above 115 %, smaller where the pane needs it.
      const pdf::Rect at = page.bounds();
      float zoom = 1.15f;
      if (at.x1 > at.x0 && at.y1 > at.y0)
        zoom = std::min({zoom, box.width() / (at.x1 - at.x0), box.height() / (at.y1 - at.y0)});
      pdf::Pixmap pix = page.render(zoom);
      if (pix.components != 3) throw std::runtime_error("Seite nicht als RGB gezeichnet");
      for (const auto& w : words)
        for (const auto& r : page.search(w)) frame(pix, r, at, zoom, 3);
      const std::string text = row.filename + " – Seite " + std::to_string(row.page_number);
      tasks.post([this, request, pix = std::move(pix), text] {
        if (request != request_) return;
        const QImage image(pix.samples.data(), pix.width, pix.height, pix.stride, QImage::Format_RGB888);
        canvas->setPixmap(QPixmap::fromImage(image));
        title->setText(q(text));
      });
    } catch (const std::exception& e) {
      std::string error = e.what();
      tasks.post([this, request, error] {
        if (request != request_) return;
        title->setText(q("Vorschau nicht möglich: " + error));
      });
    }
  });
}

}  // namespace kx::ui
