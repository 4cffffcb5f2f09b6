/*
 * Puts the Dialogs interface into practice with Qt's modal dialogs. Message boxes share show_box,
 * while file, folder and text questions use Qt's own dialog classes. Each call blocks its caller
 * in a nested event loop until the user answers, so timers and queued callbacks can run in
 * between.
 */
#include "ui/shared/dialogs.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>

namespace kx::ui {

namespace {

// The texts of the boxes carry file names, server messages and lock owners: shown as
// they stand, never as rich text (see text_label).
QMessageBox::StandardButton show_box(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                     const QString& text, QMessageBox::StandardButtons buttons) {
  QMessageBox box(icon, title, text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace

void QtDialogs::info(QWidget* parent, const QString& title, const QString& text) {
  show_box(parent, QMessageBox::Information, title, text, QMessageBox::Ok);
}
void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
  show_box(parent, QMessageBox::Warning, title, text, QMessageBox::Ok);
}
void QtDialogs::error(QWidget* parent, const QString& title, const QString& text) {
  show_box(parent, QMessageBox::Critical, title, text, QMessageBox::Ok);
}
// Closing the box or pressing Escape counts as No, since Qt takes the only No button as the escape
// button.
bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
  return show_box(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

QString QtDialogs::save_file(QWidget* parent, const QString& extension, const QString& type_name,
                             const QString& pattern) {
  QFileDialog dialog(parent);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setNameFilter(type_name + " (" + pattern + ")");
  // Drops the leading dot, so ".csv" becomes "csv"; Qt adds it to a name typed without a suffix.
  dialog.setDefaultSuffix(extension.mid(1));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().first();
}

QString QtDialogs::choose_folder(QWidget* parent, const QString& title) {
  return QFileDialog::getExistingDirectory(parent, title, QString(), QFileDialog::ShowDirsOnly);
}

std::optional<QString> QtDialogs::ask_text(QWidget* parent, const QString& title, const QString& prompt,
                                           bool masked) {
  // Built as an object because the static QInputDialog helpers offer no way to set a style sheet.
  QInputDialog dialog(parent);
  dialog.setWindowTitle(title);
  dialog.setLabelText(prompt);
  dialog.setTextEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
  dialog.setStyleSheet("QLineEdit { lineedit-password-character: 42; }");  // "*"
  // Cancelling gives nullopt, whereas confirming an empty field gives an empty string; callers can
  // tell them apart.
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return dialog.textValue();
}

int QtDialogs::ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text) {
  auto answer = show_box(parent, QMessageBox::Question, title, text,
                         QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  // Escape or closing the box picks Cancel and so ends as -1, not as No.
  return answer == QMessageBox::Yes ? 1 : answer == QMessageBox::No ? 0 : -1;
}

}  // namespace kx::ui
