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

struct ValidRequest {
  fs::path source;
  std::string version;
  std::string sha256;  // 64 lowercase hex digits, as published
};
// The package of a valid request; throws with the rejection text. Only a version newer
// than the running one (`ep.app_version`) is valid: an older package, though published
// once, would let anyone who can write a request put back a version with known faults.
ValidRequest validate_service_update_request(const fs::path& request_path, const fs::path& current_exe,
                                             const Endpoint& ep, const fs::path& updates_dir,
                                             const fs::path& running_exe);

// The folder beside the program where a privileged installer and its package wait: only
// the installing account, the system and the administrators can write there, unlike
// data/updates, which the desktop user can.
fs::path staging_dir(const fs::path& program);
// Copies `source` to `target` through an opening nobody can write through, hashing the
// bytes on their way; a digest other than `sha256` removes the copy and throws `failure`.
// Returns the bytes copied.
uintmax_t copy_verified(const fs::path& source, const fs::path& target, const std::string& sha256,
                        const std::string& failure);

struct Staged {
  fs::path installer;  // "{prefix}-{pid}.exe"
  fs::path package;
};
// The service route: a fresh private staging folder beside `program` with the service's
// installer copy and the verified package; the package in data/updates is then removed.
Staged stage_for_service(const ValidRequest& request, const fs::path& program, long pid);

// What the installer uses of the system; tests replace the parts they drive.
struct InstallerEnv {
  platform::ServiceManager* services = nullptr;
  std::function<platform::WaitResult(long pid, std::chrono::milliseconds limit)> wait_for_process =
      platform::wait_for_process;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Starts the new (or restored) program for the user, never with the installer's
  // administrator rights; false when no user's desktop could take it.
  std::function<bool(const fs::path&, const std::vector<std::string>&, const fs::path&)> start =
      platform::start_as_desktop_user;
  std::function<void(const std::string&, const std::string&)> error_box = platform::show_error_box;
  // Whether someone can see and close a message box. Without an interactive desktop
  // (the service route) the failure goes to the update log only.
  std::function<bool()> interactive;
  std::chrono::milliseconds starter_wait{45000};
};
InstallerEnv system_installer_env(platform::ServiceManager& services);

// `sha256` is the package's expected digest: without a valid one nothing is touched. The
// package is copied beside the destination through a locked opening while it is hashed,
// and the new program file is hashed again once in place; any difference rolls back.
int run_self_update_helper(long pid, const fs::path& source, const fs::path& destination, bool restart_service,
                           const std::string& sha256, InstallerEnv& env);

// The elevated route starts the installed program itself, which cannot replace its own
// file: it continues from a copy in the private staging folder, started with the same
// order and its own id to wait for. Returns the exit code of this step (0: handed on).
int relay_to_staged_copy(const fs::path& self, long pid, const fs::path& source, const fs::path& destination,
                         const std::string& sha256,
                         const std::function<void(const fs::path&, const std::vector<std::string>&,
                                                  const fs::path&)>& start);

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
std::vector<std::string> installer_arguments(long pid, const fs::path& package, const fs::path& running_exe,
                                             const std::string& sha256);

// Service route: the request (canonical digest, resolved package path) and the trigger
// file that ends the service's wait.
void hand_over_to_service(const fs::path& request_path, const fs::path& trigger_path, const Offer& offer,
                          const fs::path& package);
// Elevated route: starts the installed program file itself (in its folder, which only
// administrators can change) with administrator rights in installer mode, with the
// package and its published digest (off Windows: directly). A copy in the user-writable
// updates folder could be swapped before the consent prompt.
void start_elevated_installer(const fs::path& running_exe, const fs::path& package, const std::string& sha256);

}  // namespace kx::update
