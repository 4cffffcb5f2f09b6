#pragma once
// "--service ACTION": the five actions of the service executable and their exit
// codes, around whatever service the caller hosts. Free of the indexing libraries,
// so the Windows build of the platform layer runs the very same code under test.
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/service_host.h"

namespace kx::platform {

struct ServiceCommandSetup {
  ServiceIdentity identity;
  std::filesystem::path exe;  // the running executable, links resolved; registered with "--service run"
  // The data folder: the service's account and the desktop users may change it (install).
  std::filesystem::path data_dir;
  // The group whose members use the program at the desktop; empty: the computer's users.
  std::string desktop_group;
  // Windows: builds the service when the manager starts it.
  std::function<HostedService(ServiceReport)> make;
  // Elsewhere: "run" hosts the service in the foreground; its answer is the exit code.
  std::function<int()> run_foreground;
  // A note for the log at DEBUG level when the recovery actions could not be set.
  std::function<void(const std::string& message, const std::exception& error)> debug_log;
};

#ifdef _WIN32
// Why the service is not set up for this program: a German text naming the program
// folder or file and who besides administrators, the system and the service's own
// account may change it; empty when nobody else may.
std::string foreign_writers_refusal(const std::filesystem::path& exe, const std::string& service_sid_text);
#endif

// 0 done ("run": the service has ended), 1 unknown action or a failed one (its text on
// standard error), 2 not on Windows (every action but "run", which runs in the foreground).
int run_service_command(const std::string& action, const ServiceCommandSetup& setup);

// ---- the desktop program's view of the service ----

enum class ServiceStatus {
  OnlyWindows,   // no service manager on this system
  Unknown,       // the manager could not be asked
  NotInstalled,
  ForeignPath,   // registered for another executable (an older copy, another folder)
  Stopped,
  Starting,
  Stopping,
  Running,
};

// The service's state for this executable from what the manager reported.
ServiceStatus service_status(const ServiceQuery& query, const std::filesystem::path& exe);
// Asks the manager; never throws. Off Windows: OnlyWindows.
ServiceStatus query_service_status(const std::string& name, const std::filesystem::path& exe);
// Whether the registered command line starts `exe` with "--service run" (compared
// case-folded). Off Windows always true; an unreadable or missing service is false.
bool registration_matches(const std::string& command_line, const std::filesystem::path& exe);
bool service_registration_matches_current_exe(const std::string& name, const std::filesystem::path& exe);

// The PowerShell command that starts `exe --service ACTION` elevated, waits for it and
// hands its exit code on. Every single-quote character in the path (PowerShell counts
// the typographic ones too) is doubled: inside a single-quoted string nothing else is special.
std::string elevation_command(const std::filesystem::path& exe, const std::string& action);
// Runs the action elevated (Windows asks for consent) and waits up to 120 seconds.
// Throws std::runtime_error with the window's text when it did not succeed.
void run_elevated_service_command(const std::filesystem::path& exe, const std::string& action);

}  // namespace kx::platform
