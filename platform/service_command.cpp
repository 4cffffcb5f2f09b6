#include "platform/service_command.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <stdexcept>

#include "platform/child.h"
#include "platform/security.h"
#include "platform/u8path.h"
#include "platform/win_text.h"

namespace kx::platform {

#ifdef _WIN32
namespace {

std::string names(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& n : list) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

std::string foreign_writers_refusal(const std::filesystem::path& exe, const std::string& service_sid_text) {
  std::vector<std::string> more{service_sid_text};
  // An elevated installer's own account is an administrator's: a folder it owns, such as one
  // it created before elevating, is no door for anyone else.
  if (process_elevated()) more.push_back(own_account_sid());
  const auto trusted = trusted_writers(more);
  const std::filesystem::path folder = exe.parent_path();
  std::string text = "Der Dienst wird nicht eingerichtet: ";
  if (auto others = foreign_writers_of(folder, trusted); !others.empty()) {
    text += "Den Programmordner \u201E";
    text += u8text(folder);
    text += "\u201C können auch andere als Administratoren ändern (";
    text += names(others);
    text += "). Bitte Kestrelynx Pro in einen Ordner legen, den nur Administratoren ändern dürfen, etwa unter "
            "\u201EC:\\Program Files\u201C.";
    return text;
  }
  if (auto others = foreign_writers_of(exe, trusted); !others.empty()) {
    text += "Die Programmdatei \u201E";
    text += u8text(exe);
    text += "\u201C können auch andere als Administratoren ändern (";
    text += names(others);
    text += "). Bitte ihre Rechte auf Administratoren beschränken.";
    return text;
  }
  return {};
}
#endif

int run_service_command(const std::string& action, const ServiceCommandSetup& setup) {
#ifdef _WIN32
  const std::string& name = setup.identity.name;
  try {
    if (action == "run") return run_service_dispatcher(name, setup.make);
    if (action == "install") {
      const std::u8string exe = setup.exe.u8string();  // string() would go through the ANSI code page
      const std::string sid = service_sid(name);
      // Whoever can change the program or its folder runs code as the service: only a
      // program that nobody but administrators (and the service itself) can change is set up.
      if (std::string refusal = foreign_writers_refusal(setup.exe, sid); !refusal.empty()) {
        std::cerr << refusal << "\n";
        return 1;
      }
      ServiceIdentity identity = setup.identity;
      identity.account = service_account(name);
      std::string command_line = "\"";
      command_line.append(exe.begin(), exe.end());
      command_line += "\" --service run";
      int rc = install_service(identity, command_line);
      if (rc != 0) return rc;
      // Its own account may then stop, start and re-configure it (its updater does so),
      // change its program folder (for the update) and its data, as the desktop users may
      // change the data. Nothing already granted is written again.
      grant_service_control(name, sid);
      grant_folder_modify(setup.exe.parent_path(), sid);
      if (!setup.data_dir.empty()) {
        std::filesystem::create_directories(setup.data_dir);
        grant_folder_modify(setup.data_dir, sid);
        grant_folder_modify(setup.data_dir,
                            setup.desktop_group.empty() ? std::string("S-1-5-32-545") : account_sid(setup.desktop_group));
      }
      // Without its record the event log shows the service's entries as from an unknown source.
      if (unsigned long err = register_event_source(name, setup.exe.wstring()))
        std::cerr << "Ereignisquelle konnte nicht registriert werden: " << system_error_text(err) << "\n";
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
    if (action == "remove") {
      const int rc = remove_service(name);
      if (unsigned long err = remove_event_source(name))
        std::cerr << "Ereignisquelle konnte nicht entfernt werden: " << system_error_text(err) << "\n";
      return rc;
    }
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

namespace {

std::string utf8(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// Windows compares paths without regard to case; so does the registration check.
std::string fold(const std::string& text) {
#ifdef _WIN32
  std::wstring w = wide(text);
  if (w.empty()) return {};
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.c_str(), static_cast<int>(w.size()), nullptr, 0,
                        nullptr, nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.c_str(), static_cast<int>(w.size()), out.data(), n,
                  nullptr, nullptr, 0);
  return narrow(out);
#else
  std::string out = text;
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c < 128 ? std::tolower(c) : c); });
  return out;
#endif
}

}  // namespace

bool registration_matches(const std::string& command_line, const std::filesystem::path& exe) {
  const std::string cmd = fold(command_line);
  return cmd.find(fold(utf8(exe))) != std::string::npos && cmd.find("--service run") != std::string::npos;
}

ServiceStatus service_status(const ServiceQuery& query, const std::filesystem::path& exe) {
  if (query.error == 1060) return ServiceStatus::NotInstalled;  // ERROR_SERVICE_DOES_NOT_EXIST
  if (query.error != 0) return ServiceStatus::Unknown;
  if (!registration_matches(query.command_line, exe)) return ServiceStatus::ForeignPath;
  if (query.state == "running") return ServiceStatus::Running;
  if (query.state == "start_pending" || query.state == "continue_pending") return ServiceStatus::Starting;
  if (query.state == "stop_pending" || query.state == "pause_pending") return ServiceStatus::Stopping;
  return ServiceStatus::Stopped;
}

ServiceStatus query_service_status([[maybe_unused]] const std::string& name,
                                 [[maybe_unused]] const std::filesystem::path& exe) {
#ifdef _WIN32
  try {
    return service_status(query_service(name), exe);
  } catch (...) {
    return ServiceStatus::Unknown;
  }
#else
  return ServiceStatus::OnlyWindows;
#endif
}

bool service_registration_matches_current_exe([[maybe_unused]] const std::string& name,
                                              [[maybe_unused]] const std::filesystem::path& exe) {
#ifdef _WIN32
  try {
    ServiceQuery q = query_service(name);
    return q.error == 0 && registration_matches(q.command_line, exe);
  } catch (...) {
    return false;
  }
#else
  return true;
#endif
}

std::string elevation_command(const std::filesystem::path& exe, const std::string& action) {
  // PowerShell ends a single-quoted string at any of its single-quote characters,
  // the typographic ones too; each is doubled to stand for itself.
  const std::string path = utf8(exe);
  std::string quoted;
  for (size_t i = 0; i < path.size(); ++i) {
    size_t len = 1;
    for (const char* q : {"\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"})
      if (path.compare(i, 3, q) == 0) len = 3;
    const std::string c = path.substr(i, len);
    quoted += c;
    if (len == 3 || c == "'") quoted += c;
    i += len - 1;
  }
  return "$p=Start-Process -FilePath '" + quoted + "' -ArgumentList '--service " + action +
         "' -Verb RunAs -Wait -PassThru; exit $p.ExitCode";
}

void run_elevated_service_command([[maybe_unused]] const std::filesystem::path& exe,
                                  [[maybe_unused]] const std::string& action) {
#ifdef _WIN32
  // The action itself is one of our four words, never outside text.
  if (action != "install" && action != "start" && action != "stop" && action != "remove")
    throw std::runtime_error("Unbekannte Dienstaktion: " + action);
  CommandResult r;
  try {
    r = run_command("powershell.exe",
                    {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", elevation_command(exe, action)},
                    std::chrono::seconds(120));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Der Dienstbefehl konnte nicht ausgeführt werden: ") + e.what());
  }
  if (r.exit_code != 0)
    throw std::runtime_error("Administratorrechte wurden benötigt oder der Dienstbefehl ist fehlgeschlagen.");
#else
  throw std::runtime_error("Der Systemdienst ist nur unter Windows verfügbar.");
#endif
}

}  // namespace kx::platform
