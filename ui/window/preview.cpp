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

void PreviewPane::render(const index::SearchHit& row, long request, const std::vector<std::string>& words) {
  // Rendering a large page can take a while: it runs beside the window, and an
  // answer for a selection that has changed meanwhile is dropped. The worker stays
  // clear of Qt's painting: it may still run while the application object and Qt's
  // globals are torn down at exit, so the pixels become an image on the GUI thread.
  const QSize box(std::max(300, canvas->width() - 10), std::max(300, canvas->height() - 10));
  const Tasks tasks = ctx_.env.tasks;
  // A file that crashes or hangs the PDF library would take the window with it: the page
  // is drawn by a page helper, as the indexing run reads it, with the same time limit.
  const std::filesystem::path program = ctx_.rt.paths.extract_helper;
  tasks.start("preview", [this, tasks, row, request, words, box, program, drawer = drawer_] {
    try {
      const std::filesystem::path file = platform::u8path(row.path);
      pdf::Pixmap pix;
      if (program.empty()) {
        pix = pdf::preview_page(file, row.page_number, box.width(), box.height(), words);
      } else {
        std::lock_guard lock(drawer->m);
        if (!drawer->helper)
          drawer->helper = std::make_unique<index::ExtractHelper>(program, index::IndexOptions{}.page_time_limit);
        pix = drawer->helper->preview(file, row.page_number, box.width(), box.height(), words);
      }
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
