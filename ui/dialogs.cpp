#include "ui/dialogs.h"

#include <QMessageBox>

namespace kx::ui {

void QtDialogs::info(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::information(parent, title, text);
}
void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::warning(parent, title, text);
}
void QtDialogs::error(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox::critical(parent, title, text);
}
bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
  return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace kx::ui
