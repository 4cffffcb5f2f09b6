#pragma once
// Buttons and labels of the window's named styles ("primary", "muted" …).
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

}  // namespace kx::ui
