/*
 * Sets a window's icon and runs user actions under a guard that turns whatever they throw into a
 * log entry and an error box.
 */
#include "ui/shared/ui_env.h"

#include <QFileInfo>
#include <QIcon>

#include <exception>
#include <string>

#include "base/log.h"
#include "ui/shared/qt_text.h"

namespace kx::ui {

void UiEnv::apply_icon(QWidget* w) const {
  if (QFileInfo::exists(icon_file)) w->setWindowIcon(QIcon(icon_file));
}

void UiEnv::run_action(const std::function<void()>& fn) const noexcept {
  std::string reason;
  try {
    fn();
    return;
  } catch (const std::exception& e) {
    log::write_with_trace("Aktion im Fenster fehlgeschlagen", e);
    reason = e.what();
  } catch (...) {
    log::error("Aktion im Fenster fehlgeschlagen: unbekannter Fehler");
    reason = "Unbekannter Fehler";
  }
  // Showing the box may throw as well; an exception leaving this noexcept function would end the
  // program, so it is swallowed.
  try {
    dialogs->error(window, app_name, q("Die Aktion konnte nicht ausgeführt werden:\n" + reason));
  } catch (...) {
  }
}

}  // namespace kx::ui
