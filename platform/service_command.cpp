#include "platform/service_command.h"

#include <chrono>
#include <iostream>

#include "platform/child.h"

namespace kx::platform {

int run_service_command(const std::string& action, const ServiceCommandSetup& setup) {
#ifdef _WIN32
  const std::string& name = setup.identity.name;
  try {
    if (action == "run") return run_service_dispatcher(name, setup.make);
    if (action == "install") {
      const std::u8string exe = setup.exe.u8string();  // string() would go through the ANSI code page
      int rc = install_service(setup.identity, "\"" + std::string(exe.begin(), exe.end()) + "\" --service run");
      if (rc != 0) return rc;
      // Restarts after a crash: 1, 2 and then 5 minutes, the count reset after a day.
      try {
        run_command("sc.exe",
                    {"failure", name, "reset=", "86400", "actions=", "restart/60000/restart/120000/restart/300000"},
                    std::chrono::seconds(30));
      } catch (const std::exception& e) {
        if (setup.debug_log) setup.debug_log("Dienst-Wiederherstellung konnte nicht gesetzt werden", e);
      }
      return 0;
    }
    if (action == "start") return start_service(name);
    if (action == "stop") return stop_service(name);
    if (action == "remove") return remove_service(name);
    return 1;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
#else
  // Off Windows there is no service manager; "run" hosts the loop in the foreground.
  if (action != "run" || !setup.run_foreground) return 2;
  return setup.run_foreground();
#endif
}

}  // namespace kx::platform
