/*
 * Shows the page of a search hit as a picture and lets the user zoom it. show() checks whether the
 * file may be opened and remembers the hit, render() draws the page in a background task, and a
 * posted closure puts the pixels into the canvas on the GUI thread. Zooming comes back through
 * set_zoom(), which renders the remembered hit again. Both show() and set_zoom() raise request_,
 * and an answer that carries an older number is dropped, so a slow page can't replace a newer one.
 */
#include "ui/window/preview.h"
#include "platform/u8path.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>
#include <QWheelEvent>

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
  auto* head = new QHBoxLayout();
  head->setContentsMargins(12, 6, 8, 6);
  title = label("Wähle eine Fundstelle aus", "muted", tab);
  head->addWidget(title, 1);
  smaller = button("−", "secondary", tab);
  larger = button("+", "secondary", tab);
  page_width = button("Seitenbreite", "secondary", tab);
  whole_page = button("Ganze Seite", "secondary", tab);
  smaller->setToolTip("Verkleinern (Strg+Minus, Strg+Mausrad)");
  larger->setToolTip("Vergrößern (Strg+Plus, Strg+Mausrad)");
  page_width->setToolTip("Die Seite so breit wie die Vorschau zeigen");
  whole_page->setToolTip("Die ganze Seite zeigen");
  zoom_label = label("", "muted", tab);
  zoom_label->setMinimumWidth(44);
  zoom_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  for (QWidget* w : {static_cast<QWidget*>(zoom_label), static_cast<QWidget*>(smaller), static_cast<QWidget*>(larger),
                     static_cast<QWidget*>(page_width), static_cast<QWidget*>(whole_page)})
    head->addWidget(w);
  canvas = text_label(tab);
  canvas->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  canvas->setStyleSheet(QString("background: %1; padding: 5px;").arg(q(ctx_.env.colors.surface_alt)));
  scroll = new QScrollArea(tab);
  scroll->setWidget(canvas);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setMinimumSize(300, 300);
  // Wheel events reach the viewport, not the scroll area around it, so the filter has to sit there
  // to see them before the area scrolls.
  scroll->viewport()->installEventFilter(this);
  pl->addLayout(head);
  pl->addWidget(scroll, 1);
  connect(smaller, &QPushButton::clicked, this, [this] { zoom_by(-1); });
  connect(larger, &QPushButton::clicked, this, [this] { zoom_by(1); });
  connect(page_width, &QPushButton::clicked, this, [this] { set_zoom(pdf::kFitWidth); });
  connect(whole_page, &QPushButton::clicked, this, [this] { set_zoom(pdf::kFitPage); });
  for (const auto& [keys, steps] : {std::pair{QKeySequence(QKeySequence::ZoomIn), 1},
                                    std::pair{QKeySequence(Qt::CTRL | Qt::Key_Equal), 1},
                                    std::pair{QKeySequence(QKeySequence::ZoomOut), -1}}) {
    auto* shortcut = new QShortcut(keys, tab);
    // The keys work only while the focus is in the tab or in one of its children, so they don't
    // fire from other parts of the window.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, [this, steps = steps] { zoom_by(steps); });
  }
  // Without a picture there is nothing to zoom. The buttons come on when render() delivers a page,
  // and failed() turns them off again.
  for (QPushButton* b : {smaller, larger, page_width, whole_page}) b->setEnabled(false);
}

bool PreviewPane::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scroll->viewport() && event->type() == QEvent::Wheel) {
    auto* wheel = static_cast<QWheelEvent*>(event);
    if (wheel->modifiers() & Qt::ControlModifier) {
      const int delta = wheel->angleDelta().y();
      if (delta != 0) zoom_by(delta > 0 ? 1 : -1);
      // A wheel turn with Ctrl is consumed even when its vertical delta is 0; otherwise the area
      // would scroll while it zooms. An event counts as one step, however large its delta.
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

// The zoom is kept even when no hit is shown, and then applies to the next one. Raising request_
// drops a drawing still under way at the old zoom.
void PreviewPane::set_zoom(float zoom) {
  zoom_ = zoom;
  if (shown_) render(*shown_, ++request_, marks_);
}

void PreviewPane::zoom_by(int steps) {
  if (!shown_) return;
  // Steps start from the zoom actually drawn, because zoom_ may hold a fit mode instead of a
  // factor. From 0.80, one step up gives 1.00 and one step down 0.64. After a failed drawing
  // drawn_zoom_ is 0, yet the shortcuts and the wheel still get here, so 1.15 stands in.
  const float from = drawn_zoom_ > 0 ? drawn_zoom_ : 1.15f;
  set_zoom(std::clamp(from * std::pow(1.25f, static_cast<float>(steps)), pdf::kMinPreviewZoom, pdf::kMaxPreviewZoom));
}

void PreviewPane::show(const index::SearchHit& row, const index::Marks& marks) {
  // The number goes up before the checks: if they refuse the file, a drawing still running for the
  // previous hit can't overwrite the message. shown_ is emptied for the same reason, so that
  // zooming doesn't bring the previous page back.
  const long request = ++request_;
  shown_.reset();
  if (ctx_.row_offline(row)) {
    failed("Datei derzeit offline – Vorschau nicht verfügbar");
    return;
  }
  if (auto refused = ctx_.refuse_opening(row.path)) {
    failed(q("Vorschau nicht möglich: " + *refused));
    return;
  }
  shown_ = row;
  marks_ = marks;
  render(row, request, marks);
}

void PreviewPane::failed(const QString& why) {
  // The picture of another page must not stand under the message as if it were this one.
  title->setText(why);
  canvas->clear();
  drawn_zoom_ = 0;
  zoom_label->clear();
  for (QPushButton* b : {smaller, larger, page_width, whole_page}) b->setEnabled(false);
}

void PreviewPane::render(const index::SearchHit& row, long request, const index::Marks& marks) {
  // Rendering a large page can take a while: it runs beside the window, and an
  // answer for a selection that has changed meanwhile is dropped. The worker stays
  // clear of Qt's painting: it may still run while the application object and Qt's
  // globals are torn down at exit, so the pixels become an image on the GUI thread.
  const QSize view = scroll->viewport()->size();
  // The 10 pixels are the canvas padding of 5 on either side. A viewport of 800 by 250 gives a box
  // of 790 by 300.
  const QSize box(std::max(300, view.width() - 10), std::max(300, view.height() - 10));
  const Tasks tasks = ctx_.env.tasks;
  const float zoom = zoom_;
  // A file that crashes or hangs the PDF library would take the window with it: the page
  // is drawn by a page helper, as the indexing run reads it, with the same time limit.
  const std::filesystem::path program = ctx_.rt.paths.extract_helper;
  // The task works on copies and on the shared drawer. It only passes `this` on to the posted
  // closures and reads no member through it.
  tasks.start("preview", [this, tasks, row, request, marks, box, zoom, program, drawer = drawer_] {
    try {
      const std::filesystem::path file = platform::u8path(row.path);
      pdf::Pixmap pix;
      if (program.empty()) {
        pix = pdf::preview_page(file, row.page_number, box.width(), box.height(), index::mark_finder(marks), zoom);
      } else {
        // One helper process serves all previews. The lock is held through the drawing, so tasks
        // take turns, and the first one to get here creates the helper.
        std::lock_guard lock(drawer->m);
        if (!drawer->helper)
          drawer->helper = std::make_unique<index::ExtractHelper>(program, index::IndexOptions{}.page_time_limit);
        pix = drawer->helper->preview(file, row.page_number, box.width(), box.height(), marks, zoom);
      }
      const std::string text = row.filename + " – Seite " + std::to_string(row.page_number);
      // QImage doesn't copy the samples it is given, so the closure owns the pixmap and keeps them
      // alive until QPixmap::fromImage has made its own copy.
      tasks.post([this, request, pix = std::move(pix), text] {
        if (request != request_) return;
        const QImage image(pix.samples.data(), pix.width, pix.height, pix.stride, QImage::Format_RGB888);
        canvas->setPixmap(QPixmap::fromImage(image));
        title->setText(q(text));
        drawn_zoom_ = pix.zoom;
        zoom_label->setText(QString("%1 %").arg(static_cast<int>(std::lround(pix.zoom * 100))));
        for (QPushButton* b : {smaller, larger, page_width, whole_page}) b->setEnabled(true);
        // The 0.001 absorbs float rounding, so a zoom clamped to a limit counts as having reached
        // it and the button for that direction goes off.
        smaller->setEnabled(pix.zoom > pdf::kMinPreviewZoom + 0.001f);
        larger->setEnabled(pix.zoom < pdf::kMaxPreviewZoom - 0.001f);
      });
    } catch (const std::exception& e) {
      std::string error = e.what();
      tasks.post([this, request, error] {
        if (request != request_) return;
        failed(q("Vorschau nicht möglich: " + error));
      });
    }
  });
}

}  // namespace kx::ui
