/*
 * Checks for an update, offers it, downloads the package and starts its installation, with each
 * step begun on the GUI thread. The check and the download run on workers that hold copies of what
 * they need and post their answers back, where a QPointer tells whether the dialog still exists.
 * An offer has to be stored before a download can start, and a finished download picks the
 * installation route from the package, its digest and, if it matters, the state of the service.
 * Effects on the system go mostly through the hooks, and the program is ended only after an
 * installation was started or handed over.
 */
#include "ui/dialogs/update_dialog.h"
#include "platform/u8path.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <atomic>

#include "base/log.h"
#include "platform/child.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "ui/shared/qt_text.h"
#include "ui/shared/widgets.h"
#include "update/installer.h"

namespace kx::ui {

namespace {

// Two downloads of one package would write the same partial file; the dialog can be
// closed and opened again while a download goes on, so the guard is process-wide.
std::atomic<bool> g_downloading{false};

// With the error code overload a failed lookup gives an empty path instead of an exception.
std::filesystem::path running_exe() {
  std::error_code ec;
  return std::filesystem::weakly_canonical(platform::executable_path(), ec);
}

}  // namespace

// The lambdas capture the updates folder by value, so the hooks stay usable after `rt` is gone.
UpdateHooks system_update_hooks(const base::Runtime& rt) {
  const std::filesystem::path updates_dir = rt.paths.data_dir / "updates";
  UpdateHooks h;
  h.endpoint = update::endpoint_for(rt);
  h.service_running = [] { return platform::system_service_manager()->query().running; };
  h.start_msi = [updates_dir](const std::filesystem::path& package) {
    platform::start_detached("msiexec.exe", {"/i", platform::u8text(package)}, updates_dir);
  };
  h.start_elevated = [](const std::filesystem::path& package, const update::Offer& offer) {
    update::start_elevated_installer(running_exe(), package, offer);
  };
  h.open_folder = [](const std::filesystem::path& folder) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(q(platform::u8text(folder))));
  };
  h.end_application = [] { QCoreApplication::exit(0); };
  return h;
}

UpdateDialog::UpdateDialog(const UiEnv& env, base::DataPaths paths, UpdateHooks hooks)
    : QDialog(env.window), env_(env), paths_(std::move(paths)), hooks_(std::move(hooks)) {
  // Closing deletes the dialog even while a worker is still busy, which is why the callbacks below
  // hold a QPointer and test it.
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName("update");
  setWindowTitle("Nach Updates suchen");
  setModal(true);
  setStyleSheet(QString("QDialog#update { background: %1; }").arg(q(env_.colors.bg)));
  env_.apply_icon(this);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(26, 22, 26, 22);
  layout->setSpacing(10);
  title = text_label("Update wird geprüft …", this);
  title->setProperty("role", "title");
  status = text_label(q(hooks_.endpoint.manifest_url), this);
  status->setTextFormat(Qt::PlainText);  // manifest texts are shown, never interpreted
  status->setProperty("role", "muted");
  status->setWordWrap(true);
  status->setFixedWidth(520);
  bar = new QProgressBar(this);
  bar->setFixedWidth(520);
  bar->setTextVisible(false);
  // An equal minimum and maximum makes Qt show a busy bar, since a check has no measurable
  // progress.
  bar->setRange(0, 0);
  layout->addWidget(title);
  layout->addWidget(status);
  layout->addWidget(bar);
  auto* buttons = new QVBoxLayout();
  buttons->setAlignment(Qt::AlignRight);
  download_button = new QPushButton("Herunterladen und installieren", this);
  download_button->setProperty("role", "primary");
  download_button->hide();
  close_button = new QPushButton("Abbrechen", this);
  for (QPushButton* b : {download_button, close_button}) {
    // Keeps Enter from pressing either button, so a download is not started by accident.
    b->setAutoDefault(false);
    buttons->addWidget(b, 0, Qt::AlignRight);
  }
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
  connect(close_button, &QPushButton::clicked, this, &QDialog::close);
  connect(download_button, &QPushButton::clicked, this, env_.action([this] { start_download(); }));
}

// The worker gets its own copy of the endpoint and never touches the dialog.
void UpdateDialog::start_check() {
  QPointer<UpdateDialog> self = this;
  env_.tasks.run(
      "update-check", [ep = hooks_.endpoint] { return update::check_for_update(ep); },
      [self](const update::CheckOutcome& outcome) {
        if (self) self->offer(outcome);
      });
}

// Without an offer `offer_` stays empty and the download button hidden, so closing is all that is
// left to do.
void UpdateDialog::offer(const update::CheckOutcome& outcome) {
  bar->setRange(0, 100);
  bar->setValue(0);
  status->setText(q(outcome.status));
  if (!outcome.offer) {
    close_button->setText("Schließen");
    return;
  }
  offer_ = outcome.offer;
  close_button->setText("Später");
  download_button->show();
}

void UpdateDialog::start_download() {
  if (!offer_) return;
  // `exchange` tests and sets the flag in one step: the first caller reads false and goes on, a
  // second reads true and is turned away with its button still enabled.
  if (g_downloading.exchange(true)) {
    status->setText("Ein Update wird bereits heruntergeladen. Bitte warten, bis der Download beendet ist.");
    return;
  }
  download_button->setEnabled(false);
  const std::filesystem::path updates = paths_.data_dir / "updates";
  status->setText(q("Version " + offer_->version + " wird heruntergeladen …"));
  bar->setRange(0, 100);
  bar->setValue(0);
  QPointer<UpdateDialog> self = this;
  // Copied because the worker can outlive the dialog and its members.
  const Tasks tasks = env_.tasks;
  const update::Endpoint ep = hooks_.endpoint;
  const update::Offer offer = *offer_;
  tasks.start("update-download", [self, tasks, ep, offer, updates] {
    // Declared outside the try block, so the flag is released after success as well as after a
    // failure; otherwise no further download could start in this process.
    struct Done {
      ~Done() { g_downloading = false; }
    } done;
    try {
      auto package = update::download_update(ep, offer, updates, [&](int64_t done, int64_t total) {
        tasks.post([self, done, total, version = offer.version] {
          if (!self) return;
          // A total of 0 or less leaves the bar alone and avoids dividing by zero. 512 of 2048
          // bytes gives 25; more bytes than announced stay at 100.
          if (total > 0) self->bar->setValue(static_cast<int>(std::min<int64_t>(100, done * 100 / total)));
          self->status->setText(q(update::download_status(version, done, total)));
        });
      });
      tasks.post([self, package] {
        if (self) self->downloaded(package);
      });
    } catch (const std::exception& e) {
      // The download has logged its failure with the trace already.
      const std::string what = e.what();
      tasks.post([self, what] {
        if (!self) return;
        self->status->setText(q("Update konnte nicht heruntergeladen werden:\n" + what));
        self->download_button->setEnabled(true);
      });
    }
  });
}

void UpdateDialog::downloaded(const std::filesystem::path& package) {
  bar->setValue(100);
  status->setText(q("Update " + offer_->version + " wurde heruntergeladen.\n" + platform::u8text(package)));
  // Enabled again before the routes are tried, so the user can repeat the download after declining
  // or after a failed start.
  download_button->setEnabled(true);
  // The download has checked the digest's form already.
  const bool has_digest = !update::_normalize_sha256(offer_->sha256).empty();
  // The service is asked only when the answer matters.
  const bool ask_service = update::choose_route(package, false, has_digest) == update::Route::Elevated;
  const bool service = ask_service && hooks_.service_running && hooks_.service_running();
  const update::Route route = update::choose_route(package, service, has_digest);
  if (route == update::Route::FolderOnly || route == update::Route::NotVerified) {
    if (hooks_.open_folder) hooks_.open_folder(package.parent_path());
    env_.boxes().info(this, env_.app_name, q(update::route_message(route)));
    return;
  }
  if (!env_.boxes().ask_yes_no(
          this, env_.app_name,
          "Das Update wurde erfolgreich heruntergeladen und geprüft.\n\nJetzt installieren und die Anwendung schließen?"))
    return;
  // Each route starts or hands over the installation before ending the program, so an exception
  // skips the exit and leaves the dialog open with the error shown.
  try {
    switch (route) {
      case update::Route::Msi:
        hooks_.start_msi(package);
        hooks_.end_application();
        return;
      case update::Route::Service: {
        const auto& paths = paths_;
        update::hand_over_to_service(paths.update_service_request_path, paths.service_trigger_path, *offer_, package);
        status->setText(q(update::route_message(route)));
        // The delay leaves the message readable for 700 ms. The timer hangs on the main window and
        // owns a copy of the hook, so closing the dialog meanwhile does not cancel the exit.
        QTimer::singleShot(700, env_.window, [end = hooks_.end_application] { end(); });
        return;
      }
      // FolderOnly and NotVerified have returned above, so Elevated ends up here.
      default: {
        hooks_.start_elevated(package, *offer_);
        hooks_.end_application();
        return;
      }
    }
  } catch (const std::exception& e) {
    log::write_with_trace("Update-Installation konnte nicht gestartet werden", e);
    env_.boxes().error(this, env_.app_name, q(std::string("Update konnte nicht installiert werden:\n") + e.what()));
  }
}

}  // namespace kx::ui
