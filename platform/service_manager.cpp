/*
 * Asks sc.exe about the service and reads its state from the printed text, and runs a given
 * program with "--service ACTION". Off Windows, query answers neither installed nor running.
 */
#include "platform/service_manager.h"

#include <algorithm>
#include <cctype>

namespace kx::platform {

namespace {

class SystemServiceManager : public ServiceManager {
 public:
  ServiceState query() override {
#ifdef _WIN32
    try {
      CommandResult r = run_command("sc.exe", {"query", kServiceName}, std::chrono::seconds(15));
      std::string text = r.out + "\n" + r.err;
      // Upper case makes both searches below independent of letter case.
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
      ServiceState s;
      s.installed = r.exit_code == 0 && text.find("SERVICE_NAME") != std::string::npos;
      s.running = s.installed && text.find("RUNNING") != std::string::npos;
      return s;
    } catch (...) {
      // An exception from run_command reads as neither installed nor running.
      return {};
    }
#else
    return {};
#endif
  }

  CommandResult service_command(const std::filesystem::path& program, const std::string& action,
                                std::chrono::milliseconds limit) override {
    return run_command(program, {"--service", action}, limit);
  }
};

}  // namespace

std::unique_ptr<ServiceManager> system_service_manager() { return std::make_unique<SystemServiceManager>(); }

}  // namespace kx::platform
