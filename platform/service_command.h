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
  // Windows: builds the service when the manager starts it.
  std::function<HostedService(ServiceReport)> make;
  // Elsewhere: "run" hosts the service in the foreground; its answer is the exit code.
  std::function<int()> run_foreground;
  // A note for the log at DEBUG level when the recovery actions could not be set.
  std::function<void(const std::string& message, const std::exception& error)> debug_log;
};

// 0 done ("run": the service has ended), 1 unknown action or a failed one (its text on
// standard error), 2 not on Windows (every action but "run", which runs in the foreground).
int run_service_command(const std::string& action, const ServiceCommandSetup& setup);

}  // namespace kx::platform
