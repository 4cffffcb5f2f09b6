#pragma once
// Every message box of the window goes through this interface, so tests answer
// them by script instead of blocking on a modal box.
#include <QString>
#include <QWidget>

#include <optional>

namespace kx::ui {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void info(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
  // A save dialog for one file type; a name typed without extension gets `extension`
  // (".csv"). Empty when cancelled.
  virtual QString save_file(QWidget* parent, const QString& extension, const QString& type_name,
                            const QString& pattern) = 0;
  // A chooser of existing folders. Empty when cancelled.
  virtual QString choose_folder(QWidget* parent, const QString& title) = 0;
  // A one-line text input, masked when `masked`; nothing when cancelled.
  virtual std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& prompt,
                                          bool masked) = 0;
  // 1 yes, 0 no, -1 cancel.
  virtual int ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text) = 0;
};

// The real, modal boxes.
class QtDialogs : public Dialogs {
 public:
  void info(QWidget* parent, const QString& title, const QString& text) override;
  void warning(QWidget* parent, const QString& title, const QString& text) override;
  void error(QWidget* parent, const QString& title, const QString& text) override;
  bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
  QString save_file(QWidget* parent, const QString& extension, const QString& type_name,
                    const QString& pattern) override;
  QString choose_folder(QWidget* parent, const QString& title) override;
  std::optional<QString> ask_text(QWidget* parent, const QString& title, const QString& prompt, bool masked) override;
  int ask_yes_no_cancel(QWidget* parent, const QString& title, const QString& text) override;
};

}  // namespace kx::ui
