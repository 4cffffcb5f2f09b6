#include "ui/window/preview.h"
#include "platform/u8path.h"

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include <algorithm>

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

void PreviewPane::render(const index::SearchHit& row, long request, const std::vector<std::string>& words) {
  // Rendering a large page can take a while: it runs beside the window, and an
  // answer for a selection that has changed meanwhile is dropped.
  const QSize box(std::max(300, canvas->width() - 10), std::max(300, canvas->height() - 10));
  const Tasks tasks = ctx_.env.tasks;
  tasks.start("preview", [this, tasks, row, request, words, box] {
    try {
      auto doc = pdf::Document::open(platform::u8path(row.path));
      const int index = std::max(row.page_number, 1) - 1;
      auto page = doc.load_page(index);
      constexpr float zoom = 1.15f;
      pdf::Pixmap pix = page.render(zoom);
      QImage image(pix.samples.data(), pix.width, pix.height, pix.stride, QImage::Format_RGB888);
      image = image.copy();
      {
        QPainter painter(&image);
        painter.setPen(QPen(Qt::red, 3));
        for (const auto& w : words)
          for (const auto& r : page.search(w))
            painter.drawRect(QRectF(r.x0 * zoom, r.y0 * zoom, (r.x1 - r.x0) * zoom, (r.y1 - r.y0) * zoom));
      }
      if (image.width() > box.width() || image.height() > box.height())
        image = image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
      const std::string text = row.filename + " – Seite " + std::to_string(row.page_number);
      tasks.post([this, request, image, text] {
        if (request != request_) return;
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
