/*
 * Shows the indexing and service state as a badge with a detail line and keeps it up to date. A
 * timer calls refresh(), which starts the slow queries in the background and draws the card from
 * the answers already at hand. show_card() does all the drawing; the timer, refresh_now() and the
 * team index's listener lead to it. At most one service query is under way at a time, guarded by
 * service_query_running_.
 */
#include "ui/window/status_card.h"

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "coord/run_lock.h"
#include "coord/runtime_status.h"
#include "service/service_control.h"
#include "ui/shared/qt_text.h"
#include "ui/shared/texts.h"
#include "ui/shared/widgets.h"

namespace kx::ui {

StatusCard::StatusCard(WindowContext& ctx, QWidget* parent) : QObject(parent), ctx_(ctx) {
  card = new QWidget(parent);
  card->setProperty("role", "card");
  card->setCursor(Qt::PointingHandCursor);
  auto* cl = new QVBoxLayout(card);
  cl->setContentsMargins(12, 8, 12, 8);
  cl->setSpacing(2);
  badge_label = label(q(badge), "badge", card);
  detail_label = label(q(detail), "detail", card);
  detail_label->setMinimumWidth(300);
  cl->addWidget(badge_label);
  cl->addWidget(detail_label);
  // A click anywhere on the card opens the status window.
  for (QWidget* w : {card, static_cast<QWidget*>(badge_label), static_cast<QWidget*>(detail_label)})
    w->installEventFilter(this);
  // The team index's answer arrives on its own time; show it when it does.
  ctx_.team->listen([this] { show_card(true); });
  timer_ = new QTimer(this);
  timer_->setInterval(3000);
  connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
  // The first tick comes after 3 seconds; unless something refreshes the card earlier, it shows
  // the initial texts of badge and detail until then.
  timer_->start();
}

bool StatusCard::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
      (watched == card || watched == badge_label || watched == detail_label)) {
    ctx_.env.run_action([this] {
      if (clicked) clicked();
    });
    // Ends the event here. An unhandled release on a label would go on to its parent, the card,
    // and could be taken for a second click.
    return true;
  }
  return QObject::eventFilter(watched, event);
}

std::string StatusCard::service_status_text() const {
  return service_status_ ? service::service_status_text(*service_status_) : "Systemdienststatus wird ermittelt";
}

void StatusCard::refresh() {
  // A service manager slower than the 3 second timer would otherwise collect one waiting query per
  // tick. Without a state function nothing is asked and the status stays undetermined.
  if (!service_query_running_ && ctx_.service_control.state) {
    service_query_running_ = true;
    ctx_.env.tasks.run(
        "service-panel-status",
        [control = ctx_.service_control] {
          try {
            return control.state();
          } catch (...) {
            // A failure becomes an ordinary answer, so the lambda below can store it and clear the
            // flag that holds back further queries.
            return platform::ServiceStatus::Unknown;
          }
        },
        [this](platform::ServiceStatus state) {
          service_status_ = state;
          service_query_running_ = false;
        });
  }
  if (uses_team_index(ctx_.settings)) ctx_.team->refresh(ctx_.env.tasks, ctx_.settings);
  show_card(true);
}

void StatusCard::refresh_now() { show_card(false); }

void StatusCard::show_card(bool full) {
  const std::string engine = base::setting_text_or(ctx_.settings, "index_engine", "gui");
  const auto& paths = ctx_.rt.paths;
  std::optional<ServiceCard> team;
  QString tip;
  if (uses_team_index(ctx_.settings)) {
    const std::string server = run::team_index_server(ctx_.settings);
    team = team_card(ctx_.team->last(ctx_.settings), server);
    tip = q("Team-Index: " + server);
  }
  const ServiceCard c = service_card(coord::read_runtime_status(paths.service_status_path),
                                     coord::IndexRunLock::current(paths.index_lock_path), engine,
                                     service_status_, base::APP_VERSION, full, team ? &*team : nullptr);
  // Set on each pass, so a server name does not linger after the settings return to the local
  // index.
  card->setToolTip(plain_tip(tip));
  badge = c.badge;
  detail = c.detail;
  badge_label->setText(q(c.badge));
  detail_label->setText(q(c.detail));
  // Qt does not re-evaluate style sheet rules when a dynamic property changes; unpolish and polish
  // force it. Doing so only for a new style spares the work on most ticks.
  if (badge_label->property("status").toString() != q(c.style)) {
    badge_label->setProperty("status", q(c.style));
    badge_label->style()->unpolish(badge_label);
    badge_label->style()->polish(badge_label);
  }
}

}  // namespace kx::ui
