#pragma once
// Every message box of the window goes through this interface, so tests answer
// them by script instead of blocking on a modal box.
#include <QString>
#include <QWidget>

namespace kx::ui {

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual void info(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
};

// The real, modal boxes.
class QtDialogs : public Dialogs {
 public:
  void info(QWidget* parent, const QString& title, const QString& text) override;
  void warning(QWidget* parent, const QString& title, const QString& text) override;
  void error(QWidget* parent, const QString& title, const QString& text) override;
  bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
};

}  // namespace kx::ui
