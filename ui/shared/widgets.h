#pragma once
// Buttons and labels of the window's named styles ("primary", "muted" …).
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

namespace kx::ui {

inline QPushButton* button(const QString& text, const char* role, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  if (role) b->setProperty("role", role);
  return b;
}

// Every label of the window shows its text as it stands. File names, lock owners, page
// texts and server messages must never be read as rich text: that would load the images
// it names from any path, a network share included, and make Windows log on there. The
// window's two links set rich text themselves.
inline QLabel* text_label(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  return l;
}
inline QLabel* text_label(QWidget* parent) { return text_label(QString(), parent); }

inline QLabel* label(const QString& text, const char* role, QWidget* parent) {
  auto* l = text_label(text, parent);
  if (role) l->setProperty("role", role);
  return l;
}

// A tooltip that shows outside text as it stands (tooltips decide on rich text by looks).
inline QString plain_tip(const QString& text) {
  return "<p style='white-space:pre-wrap'>" + text.toHtmlEscaped() + "</p>";
}

// A section heading of a settings page.
inline QLabel* heading(const QString& text, QWidget* parent) {
  auto* l = text_label(text, parent);
  l->setStyleSheet("font-family: \"Segoe UI Semibold\"; font-size: 11pt; font-weight: 600;");
  return l;
}

// A settings page: a two-column form on the surface colour whose second column takes
// the spare width.
inline QGridLayout* form_page(QWidget* owner) {
  owner->setProperty("role", "surface");
  auto* grid = new QGridLayout(owner);
  grid->setContentsMargins(24, 24, 24, 24);
  grid->setHorizontalSpacing(16);
  grid->setVerticalSpacing(10);
  grid->setColumnStretch(1, 1);
  return grid;
}

}  // namespace kx::ui
