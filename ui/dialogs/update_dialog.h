#pragma once
// "Nach Updates suchen": the check, the offer, the download and the hand-over.
#include <QDialog>

#include <filesystem>
#include <functional>
#include <optional>

#include "base/config.h"
#include "ui/shared/ui_env.h"
#include "update/update_check.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace kx::ui {

// What the dialog does to the system once a package is verified; tests replace it.
struct UpdateHooks {
  update::Endpoint endpoint;
  std::function<bool()> service_running;
  std::function<void(const std::filesystem::path& package)> start_msi;
  // Copies this program and starts the copy in installer mode; returns the copy.
  // The installed program itself, elevated, in installer mode with the published digest.
  std::function<void(const std::filesystem::path& package, const update::Offer& offer)> start_elevated;
  std::function<void(const std::filesystem::path& folder)> open_folder;
  // Ends the program without the window's closing steps, so the installer can replace it.
  std::function<void()> end_application;
};
UpdateHooks system_update_hooks(const base::Runtime& rt);

class UpdateDialog : public QDialog {
 public:
  // `paths` gives the download folder and the hand-over files of the service.
  UpdateDialog(const UiEnv& env, base::DataPaths paths, UpdateHooks hooks);

  QLabel* title = nullptr;
  QLabel* status = nullptr;
  QProgressBar* bar = nullptr;
  QPushButton* close_button = nullptr;
  QPushButton* download_button = nullptr;  // once an update is offered

  void start_check();
  void start_download();

 private:
  void offer(const update::CheckOutcome& outcome);
  void downloaded(const std::filesystem::path& package);

  UiEnv env_;
  base::DataPaths paths_;
  UpdateHooks hooks_;
  std::optional<update::Offer> offer_;
};

}  // namespace kx::ui
