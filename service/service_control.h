#pragma once
// The desktop program's hold on the background service: its state in the window's
// words and the actions that bring the registration in line with the setting.
#include <functional>
#include <string>

#include "platform/service_command.h"

namespace kx::service {

std::string service_name();

// The window's words for a state ("Systemdienst: aktiv", "… nicht installiert", …).
std::string service_status_text(platform::ServiceStatus state);

struct ServiceControl {
  std::function<platform::ServiceStatus()> state;            // never throws
  std::function<void(const std::string& action)> command;   // elevated; throws when it failed
  // The state in the window's words; "" without a way to ask.
  std::string status_text() const { return state ? service_status_text(state()) : std::string(); }
};

// The system's service manager, reached through elevated runs of this executable.
ServiceControl system_service_control();

// `enabled` true: installed for this executable (re-registered when missing or pointing
// elsewhere) and started; false: stopped and removed when installed. The first failing
// install, start or remove ends it with its error; a failing stop is ignored.
void apply_service_setting(bool enabled, const ServiceControl& control);

}  // namespace kx::service
