#pragma once
// What the updater needs from the system's service manager. The installer takes it
// as a parameter, so tests drive every branch with a fake.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/child.h"

namespace kx::platform {

inline constexpr const char* kServiceName = "KestrelynxProService";

struct ServiceState {
  bool installed = false;
  bool running = false;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Windows: "sc.exe query KestrelynxProService". Elsewhere the service is never installed.
  virtual ServiceState query() = 0;
  // Runs "{program} --service {action}" with a time limit; throws when the limit is exceeded.
  virtual CommandResult service_command(const std::filesystem::path& program, const std::string& action,
                                        std::chrono::milliseconds limit) = 0;
};

std::unique_ptr<ServiceManager> system_service_manager();

}  // namespace kx::platform
