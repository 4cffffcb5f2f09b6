/*
 * Brings the registration of the background service in line with the desktop setting and puts its
 * state into words. Queries and commands pass through the two callbacks of a ServiceControl, so
 * the order of stop, install, start and remove is decided apart from the platform calls that carry
 * it out.
 */
#include "service/service_control.h"

#include <stdexcept>

#include "platform/process.h"
#include "platform/security.h"
#include "platform/service_command.h"
#include "platform/service_manager.h"

namespace kx::service {

namespace {

std::filesystem::path this_exe() {
  std::error_code ec;
  // With the error code, a path that cannot be resolved comes back empty instead of throwing.
  return std::filesystem::weakly_canonical(platform::executable_path(), ec);
}

}  // namespace

std::string service_name() { return platform::kServiceName; }

std::string service_status_text(platform::ServiceStatus state) {
  using S = platform::ServiceStatus;
  switch (state) {
    case S::OnlyWindows: return "Systemdienst: nur unter Windows verfügbar";
    case S::Unknown: return "Systemdienststatus konnte nicht ermittelt werden";
    case S::NotInstalled: return "Systemdienst: nicht installiert";
    case S::ForeignPath: return "Systemdienst: veralteter Programmpfad";
    case S::Stopped: return "Systemdienst: installiert, aber gestoppt";
    case S::Starting: return "Systemdienst: wird gestartet";
    case S::Stopping: return "Systemdienst: wird gestoppt";
    case S::Running: return "Systemdienst: aktiv";
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers can warn
  // when a new state has no text.
  return "Systemdienststatus konnte nicht ermittelt werden";
}

ServiceControl system_service_control() {
  ServiceControl c;
  c.state = [] { return platform::query_service_status(platform::kServiceName, this_exe()); };
  c.command = [](const std::string& action) {
#ifdef _WIN32
    // The elevated install would refuse a program folder that others may change, with a
    // text the window never sees: the reason is told here, before the consent prompt.
    if (action == "install") {
      const std::string refusal =
          platform::foreign_writers_refusal(this_exe(), platform::service_sid(platform::kServiceName));
      if (!refusal.empty()) throw std::runtime_error(refusal);
    }
#endif
    platform::run_elevated_service_command(this_exe(), action);
  };
  return c;
}

void apply_service_setting(bool enabled, const ServiceControl& control) {
  using S = platform::ServiceStatus;
  S state = control.state();
  if (enabled) {
    // A registration for another program path is treated like a missing one, so install runs again
    // for this executable.
    if (state == S::NotInstalled || state == S::ForeignPath) {
      // With nothing installed there is nothing to stop, so a failure here must not keep the
      // install from running.
      try {
        control.command("stop");
      } catch (...) {
      }
      control.command("install");
      // The state read at the top is outdated after the install; this value makes the next check
      // send the start.
      state = S::Stopped;
    }
    if (state != S::Running) control.command("start");
    return;
  }
  if (state == S::NotInstalled) return;
  try {
    control.command("stop");
  } catch (...) {
  }
  control.command("remove");
}

}  // namespace kx::service
