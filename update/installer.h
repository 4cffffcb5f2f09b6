#pragma once
// Putting a downloaded executable in place: the service's check of an update request,
// the installer mode (wait, stop the service, swap with backup, re-register, start the
// new version, roll back on failure) and the post-update record.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "platform/child.h"
#include "platform/service_manager.h"
#include "update/update_check.h"

namespace kx::update {

namespace fs = std::filesystem;

inline constexpr uintmax_t kMinPackageSize = 1048576;

// The package path and version of a valid request; throws with the rejection text.
std::pair<fs::path, std::string> validate_service_update_request(const fs::path& request_path,
                                                                 const fs::path& current_exe, const Endpoint& ep,
                                                                 const fs::path& updates_dir,
                                                                 const fs::path& running_exe);

// What the installer uses of the system; tests replace the parts they drive.
struct InstallerEnv {
  platform::ServiceManager* services = nullptr;
  std::function<platform::WaitResult(long pid, std::chrono::milliseconds limit)> wait_for_process =
      platform::wait_for_process;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void(const fs::path&, const std::vector<std::string>&, const fs::path&)> start =
      platform::start_detached;
  std::function<void(const std::string&, const std::string&)> error_box = platform::show_error_box;
  // Whether someone can see and close a message box. Without an interactive desktop
  // (the service route) the failure goes to the update log only.
  std::function<bool()> interactive;
  std::chrono::milliseconds starter_wait{45000};
};
InstallerEnv system_installer_env(platform::ServiceManager& services);

int run_self_update_helper(long pid, const fs::path& source, const fs::path& destination, bool restart_service,
                           InstallerEnv& env);

// Writes last_update.json and the log line; never fails.
void finish_post_update(const fs::path& backup, const fs::path& updates_dir);

// ---- choosing and preparing the way a downloaded package is installed ----

enum class Route {
  FolderOnly,   // not an executable or installer package: the folder is opened
  NotVerified,  // executable without a published checksum: downloaded, never run
  Msi,          // handed to the Windows Installer
  Service,      // handed to the running service through the update request
  Elevated,     // an elevated copy of this program in installer mode
};
Route choose_route(const fs::path& package, bool service_running, bool has_digest);
std::string route_message(Route route);

// Writes service_update_request.json under a temporary name and moves it into place.
void write_update_request(const fs::path& request_path, const std::string& version, const std::string& file_name,
                          const std::string& sha256, const fs::path& source);
// Copies the running executable with its file times to "{prefix}-{pid}.exe" in updates_dir.
fs::path make_updater_copy(const fs::path& running_exe, const fs::path& updates_dir, long pid,
                           const std::string& prefix = "Kestrelynx-Updater");
std::vector<std::string> installer_arguments(long pid, const fs::path& package, const fs::path& running_exe);

// Service route: the request (canonical digest, resolved package path) and the trigger
// file that ends the service's wait.
void hand_over_to_service(const fs::path& request_path, const fs::path& trigger_path, const Offer& offer,
                          const fs::path& package);
// Elevated route: copies this program into updates_dir and starts the copy in installer
// mode with administrator rights (off Windows: directly). Returns the copy's path.
fs::path start_elevated_installer(const fs::path& running_exe, const fs::path& updates_dir, const fs::path& package);

}  // namespace kx::update
