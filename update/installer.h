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
#include "platform/code_signature.h"
#include "platform/service_manager.h"
#include "update/update_check.h"

namespace kx::update {

namespace fs = std::filesystem;

inline constexpr uintmax_t kMinPackageSize = 1048576;

struct ValidRequest {
  fs::path source;
  std::string version;
  std::string sha256;  // 64 lowercase hex digits, as signed
  Release release;     // the maker's manifest the request was checked against
};
// The package of a valid request; throws with the rejection text. The manifest is
// fetched again with its signature and verified; only a version newer than the running
// one (`ep.app_version`) and not older than one seen before is valid: an older package,
// though signed once, would let anyone who can write a request put back a version with
// known faults. A valid release is recorded as seen.
ValidRequest validate_service_update_request(const fs::path& request_path, const fs::path& current_exe,
                                             const Endpoint& ep, const fs::path& updates_dir,
                                             const fs::path& running_exe);

// The folder beside the program where a privileged installer and its package wait: only
// the installing account, the system and the administrators can write there, unlike
// data/updates, which the desktop user can.
fs::path staging_dir(const fs::path& program);
// Copies `source` to `target` through an opening nobody can write through, hashing the
// bytes on their way; a digest other than `sha256` (or a size other than `size`, when
// given) removes the copy and throws `failure`. Returns the bytes copied.
uintmax_t copy_verified(const fs::path& source, const fs::path& target, const std::string& sha256,
                        const std::string& failure, uintmax_t size = 0);

struct Staged {
  fs::path installer;  // "{prefix}-{pid}.exe"
  fs::path package;
  fs::path manifest;   // update.json as signed
  fs::path signature;  // update.json.minisig
};
// A fresh private staging folder beside `program` with an installer copy of it, the
// verified package and the signed manifest it was verified against.
Staged stage_release(const Release& release, const fs::path& package, const fs::path& program, long pid,
                     const std::string& prefix, const std::string& failure);
// The service route: stage_release, then the package in data/updates is removed.
Staged stage_for_service(const ValidRequest& request, const fs::path& program, long pid);

// What the installer uses of the system; tests replace the parts they drive.
struct InstallerEnv {
  platform::ServiceManager* services = nullptr;
  // The release must hold to these: the built-in keys, this installation's channel and
  // version, and the versions seen on this machine.
  Trust trust;
  // The running installer: a copy in the destination's staging folder, nothing else.
  fs::path self;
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
  // The code signatures of the installed and the new program file.
  std::function<platform::CodeSignature(const fs::path&)> code_signature = platform::code_signature;
  std::chrono::milliseconds starter_wait{45000};
};
// The installer's trust for the program file `program`: the built-in keys, the channel of
// its app_config.json, this build's version and its record of seen versions.
Trust installer_trust(const fs::path& program);
InstallerEnv system_installer_env(platform::ServiceManager& services, const fs::path& self,
                                  const fs::path& destination);

// The update log beside the program (its folder only administrators may change; the
// data folder's logs folder is the user's and could lead an elevated write elsewhere).
fs::path update_log_path(const fs::path& program);

// Installs nothing it has not verified itself: the signed manifest and its signature
// (handed over as files) are verified against `env.trust`; the package must carry the
// manifest's file name, size and digest (checked on a locked copy right before the swap,
// and again once in place), and only the program file whose staging folder holds the
// running installer is replaced. Any difference rolls back or leaves everything alone.
int run_self_update_helper(long pid, const fs::path& source, const fs::path& destination, bool restart_service,
                           const fs::path& manifest, const fs::path& signature, InstallerEnv& env);

// Whether `incoming` may replace `installed` as far as code signatures go: a signed
// program is only replaced by one validly signed by the same publisher. Throws otherwise.
void check_same_publisher(const fs::path& installed, const fs::path& incoming,
                          const std::function<platform::CodeSignature(const fs::path&)>& signature_of);

// The elevated route starts the installed program itself, which cannot replace its own
// file: it verifies the handed-over release, stages it with a copy of itself in the
// private staging folder and continues from there, started with the same order and its
// own id to wait for. Returns the exit code of this step (0: handed on).
int relay_to_staged_copy(const fs::path& self, long pid, const fs::path& source, const fs::path& destination,
                         const fs::path& manifest, const fs::path& signature, const Trust& trust,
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
                                             const fs::path& manifest, const fs::path& signature);

// Service route: the request (canonical digest, resolved package path) and the trigger
// file that ends the service's wait.
void hand_over_to_service(const fs::path& request_path, const fs::path& trigger_path, const Offer& offer,
                          const fs::path& package);
// Elevated route: writes the signed manifest beside the package and starts the installed
// program file itself (in its folder, which only administrators can change) with
// administrator rights in installer mode (off Windows: directly). A copy in the
// user-writable updates folder could be swapped before the consent prompt.
void start_elevated_installer(const fs::path& running_exe, const fs::path& package, const Offer& offer);

}  // namespace kx::update
