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

inline QLabel* label(const QString& text, const char* role, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  if (role) l->setProperty("role", role);
  return l;
}

// A section heading of a settings page.
inline QLabel* heading(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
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
