/*
 * Checks three steps between the setting for a background service and the service manager:
 * choosing the actions, turning a query result into a status text, and building the elevated
 * command. The first test passes a recording fake to apply_service_setting and compares the whole
 * action list, so a wrong order or an extra action fails too. The second sends literal query
 * results through platform::service_status and service_status_text, then pins what the platform
 * calls answer off Windows.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/service_command.h"
#include "service/service_control.h"

using namespace kx;

namespace {

// A service manager that answers with a fixed state and records every action;
// `failing` actions throw as a refused consent prompt would.
using S = platform::ServiceStatus;

// The functions returned by control() capture this, so the fake must outlive the ServiceControl
// made from it. The state stays as set even after "stop" or "install", so each expected list
// follows from the starting state alone.
struct FakeControl {
  S state;
  std::vector<std::string> actions;
  std::vector<std::string> failing;
  service::ServiceControl control() {
    return {[this] { return state; },
            [this](const std::string& a) {
              // Recorded before the throw, so a refused action still shows in the list: a failing
              // "install" leaves {"stop", "install"}.
              actions.push_back(a);
              for (const auto& f : failing)
                if (f == a) throw std::runtime_error("Administratorrechte wurden benötigt oder der Dienstbefehl ist fehlgeschlagen.");
            }};
  }
};

}  // namespace

TEST(ServiceControl, ApplyingTheSettingRunsTheNeededActions) {
  using V = std::vector<std::string>;
  // A registration for another path is handled like a missing one, with a full reinstall. When
  // switching off, an unknown state still leads to stop and remove; only NotInstalled needs
  // nothing.
  struct Case {
    bool enabled;
    S state;
    V expected;
  } cases[] = {
      {true, S::NotInstalled, V{"stop", "install", "start"}},
      {true, S::ForeignPath, V{"stop", "install", "start"}},
      {true, S::Stopped, V{"start"}},
      {true, S::Starting, V{"start"}},
      {true, S::Running, V{}},
      {false, S::NotInstalled, V{}},
      {false, S::Running, V{"stop", "remove"}},
      {false, S::Unknown, V{"stop", "remove"}},
  };
  for (const auto& c : cases) {
    FakeControl fake{c.state, {}, {}};
    service::apply_service_setting(c.enabled, fake.control());
    EXPECT_EQ(fake.actions, c.expected) << c.enabled << " " << service::service_status_text(c.state);
  }

  // A failing stop is ignored; a failing install ends it before the start.
  FakeControl stop_fails{S::Running, {}, {"stop"}};
  service::apply_service_setting(false, stop_fails.control());
  EXPECT_EQ(stop_fails.actions, (V{"stop", "remove"}));
  FakeControl refused{S::NotInstalled, {}, {"install"}};
  EXPECT_THROW(service::apply_service_setting(true, refused.control()), std::runtime_error);
  EXPECT_EQ(refused.actions, (V{"stop", "install"}));
}

TEST(ServiceControl, StateTextsRegistrationAndElevation) {
  const std::filesystem::path exe = "/opt/Kestrelynx Pro/kestrelynx-pro";
  const std::string registered = "\"/opt/Kestrelynx Pro/kestrelynx-pro\" --service run";
  // The registered command line outranks the state: a running service with another path, or
  // without "--service run", counts as outdated. The comparison ignores case, and the pending
  // states fall into two groups, starting and stopping.
  struct Case {
    unsigned long error;
    std::string state, command_line, text;
  } cases[] = {
      {1060, "", "", "Systemdienst: nicht installiert"},
      {5, "", "", "Systemdienststatus konnte nicht ermittelt werden"},
      {0, "running", "\"/alt/kestrelynx-pro\" --service run", "Systemdienst: veralteter Programmpfad"},
      {0, "running", "\"/opt/Kestrelynx Pro/kestrelynx-pro\"", "Systemdienst: veralteter Programmpfad"},
      {0, "running", registered, "Systemdienst: aktiv"},
      {0, "running", "\"/OPT/kestrelynx PRO/Kestrelynx-Pro\" --SERVICE RUN", "Systemdienst: aktiv"},
      {0, "start_pending", registered, "Systemdienst: wird gestartet"},
      {0, "continue_pending", registered, "Systemdienst: wird gestartet"},
      {0, "stop_pending", registered, "Systemdienst: wird gestoppt"},
      {0, "pause_pending", registered, "Systemdienst: wird gestoppt"},
      {0, "paused", registered, "Systemdienst: installiert, aber gestoppt"},
      {0, "stopped", registered, "Systemdienst: installiert, aber gestoppt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(service::service_status_text(platform::service_status({c.error, c.state, c.command_line, ""}, exe)), c.text)
        << c.command_line;

  // Off Windows there is no service manager to ask or to elevate.
  EXPECT_EQ(platform::query_service_status("KestrelynxProService", exe), S::OnlyWindows);
  EXPECT_EQ(service::service_status_text(S::OnlyWindows), "Systemdienst: nur unter Windows verfügbar");
  EXPECT_TRUE(platform::service_registration_matches_current_exe("KestrelynxProService", exe));
  // Written as try and catch because the message is checked as well as the type.
  try {
    platform::run_elevated_service_command(exe, "start");
    FAIL() << "no error off Windows";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Der Systemdienst ist nur unter Windows verfügbar.");
  }

  // A quote in the path cannot end the PowerShell string early.
  EXPECT_EQ(platform::elevation_command("C:/Nutzer/O’Neil‘s ‚x‛/kx.exe", "stop"),
            "$p=Start-Process -FilePath 'C:/Nutzer/O’’Neil‘‘s ‚‚x‛‛/kx.exe' -ArgumentList '--service stop' "
            "-Verb RunAs -Wait -PassThru; exit $p.ExitCode");
  // The plain apostrophe is doubled like the typographic ones above, since PowerShell reads a
  // doubled quote inside a single-quoted string as one literal quote.
  EXPECT_EQ(platform::elevation_command("C:/Programme/O'Brien's Tools/kx.exe", "install"),
            "$p=Start-Process -FilePath 'C:/Programme/O''Brien''s Tools/kx.exe' -ArgumentList '--service install' "
            "-Verb RunAs -Wait -PassThru; exit $p.ExitCode");
}
