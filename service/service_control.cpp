#include "service/service_control.h"

#include "platform/process.h"
#include "platform/service_command.h"
#include "platform/service_manager.h"

namespace kx::service {

namespace {

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::filesystem::path this_exe() {
  std::error_code ec;
  return std::filesystem::weakly_canonical(platform::executable_path(), ec);
}

}  // namespace

std::string service_name() { return platform::kServiceName; }

ServiceControl system_service_control() {
  ServiceControl c;
  c.status_text = [] { return platform::service_status_text(platform::kServiceName, this_exe()); };
  c.command = [](const std::string& action) { platform::run_elevated_service_command(this_exe(), action); };
  return c;
}

void apply_service_setting(bool enabled, const ServiceControl& control) {
  std::string state = control.status_text();
  if (enabled) {
    if (has(state, "nicht installiert") || has(state, "veralteter Programmpfad")) {
      try {
        control.command("stop");
      } catch (...) {
      }
      control.command("install");
      state = "Systemdienst: installiert, aber gestoppt";
    }
    if (!has(state, "aktiv")) control.command("start");
    return;
  }
  if (has(state, "nicht installiert")) return;
  try {
    control.command("stop");
  } catch (...) {
  }
  control.command("remove");
}

}  // namespace kx::service
