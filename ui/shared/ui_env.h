#pragma once
// What every part and dialog of the main window has to hand: the window as the parent
// of its boxes, the message boxes, the program's title and colours, the background
// tasks, and the guard each user action runs under.
#include <QString>
#include <QWidget>

#include <functional>
#include <type_traits>
#include <utility>

#include "ui/shared/background.h"
#include "ui/shared/dialogs.h"
#include "ui/shared/texts.h"

namespace kx::ui {

struct UiEnv {
  QWidget* window = nullptr;
  Dialogs* dialogs = nullptr;
  QString app_name;
  Palette colors;
  QString icon_file;  // the configured window icon
  Tasks tasks;

  // The configured window icon, when its file exists.
  void apply_icon(QWidget* w) const;
  Dialogs& boxes() const { return *dialogs; }

  // Runs one user action. Whatever it throws (a share refusing access, a busy database, a
  // full disk) is logged with its trace and shown in an error box; the window stays open.
  void run_action(const std::function<void()>& fn) const noexcept;
  // A slot for a signal that runs `fn` as a user action; the signal's arguments are
  // handed on when `fn` takes them. Errors are caught here, before they reach Qt's own
  // frames, which are not built to pass exceptions on.
  template <typename F>
  auto action(F fn) const {
    return [env = *this, fn = std::move(fn)](auto&&... args) -> void {
      env.run_action([&] {
        if constexpr (std::is_invocable_v<const F&, decltype(args)...>)
          fn(std::forward<decltype(args)>(args)...);
        else
          fn();
      });
    };
  }
};

}  // namespace kx::ui
