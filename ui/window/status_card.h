#pragma once
// The status card at the top of the window: who indexes and in which state the service
// is. Refreshed every 3 seconds, and at once after a finished run; a click opens the
// status window.
#include <QObject>

#include <functional>
#include <optional>
#include <string>

#include "platform/service_command.h"
#include "ui/window/window_context.h"

class QLabel;
class QTimer;

namespace kx::ui {

class StatusCard : public QObject {
 public:
  StatusCard(WindowContext& ctx, QWidget* parent);

  QWidget* card = nullptr;
  QLabel* badge_label = nullptr;
  QLabel* detail_label = nullptr;
  std::string badge = "● Status wird geladen";
  std::string detail = "Indexierung: bereit";

  // The regular refresh; also asks the service manager in the background, whose answer
  // the next refresh shows.
  void refresh();
  // The short form right after a run has finished.
  void refresh_now();
  // The last answer of the service manager in the window's words.
  std::string service_status_text() const;

  std::function<void()> clicked;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void show_card(bool full);

  WindowContext& ctx_;
  std::optional<platform::ServiceStatus> service_status_;  // nothing until the first answer
  bool service_query_running_ = false;
  QTimer* timer_ = nullptr;
};

}  // namespace kx::ui
