/*
 * Puts messages and questions to the user in modal Qt boxes. Each call blocks in its own event
 * loop until the user answers, so timers and queued signals of the program still run meanwhile.
 * The methods share no state, and a cancelled question comes back as an ordinary return value, not
 * as an exception.
 */
#include "ui/dialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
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

QString QtDialogs::save_file(QWidget* parent, const QString& extension, const QString& type_name,
                             const QString& pattern) {
  QFileDialog dialog(parent);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setNameFilter(type_name + " (" + pattern + ")");
  // Qt wants the suffix without its dot, so ".csv" becomes "csv"; it is added when the typed name
  // has no suffix.
  dialog.setDefaultSuffix(extension.mid(1));
  // Cancelling gives an empty string, which callers have to check before writing.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first();
}

QString QtDialogs::choose_folder(QWidget* parent, const QString& title) {
  return QFileDialog::getExistingDirectory(parent, title, QString(), QFileDialog::ShowDirsOnly);
}

std::optional<QString> QtDialogs::ask_text(QWidget* parent, const QString& title, const QString& prompt,
                                           bool masked) {
  QInputDialog dialog(parent);
  dialog.setWindowTitle(title);
  dialog.setLabelText(prompt);
  dialog.setTextEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
  dialog.setStyleSheet("QLineEdit { lineedit-password-character: 42; }");  // "*"
  // nullopt means cancelled; an empty string means the user confirmed an empty field.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.textValue();
}

int QtDialogs::ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text) {
  auto answer = QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  // Yes is 1, No is 0, and Cancel, which Escape also triggers, is -1. Do not test the result as a
  // bool: -1 would count as true.
  return answer == QMessageBox::Yes ? 1 : answer == QMessageBox::No ? 0 : -1;
}

}  // namespace kx::ui
