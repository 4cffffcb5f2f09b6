#pragma once
// The Windows service host: the dispatcher that runs one service in this process,
// and the registration commands. Only built on Windows.
#include <functional>
#include <string>

namespace kx::platform {

// A state report to the service manager: "running", "stop_pending", "stopped".
using ServiceReport = std::function<void(const std::string& state, int wait_hint_ms)>;

struct HostedService {
  std::function<void()> run;   // the service's main routine; the service has ended when it returns
  std::function<void()> stop;  // called on the control thread for the stop control
};

// Hands the main thread to the service manager and hosts the service `name`; `make`
// builds the service once the manager starts it. 0 when the service has ended,
// 1 when the dispatcher could not start (the error text goes to standard error).
int run_service_dispatcher(const std::string& name, std::function<HostedService(ServiceReport)> make);

struct ServiceIdentity {
  std::string name;
  std::string display_name;
  std::string description;
  std::string account;  // the account it runs under ("NT SERVICE\..."); empty: LocalSystem
};

// Creates the service, or re-configures an existing one to `command_line`, automatic
// start and the identity's account (moving a registration from another account). Asks
// the manager only for what it needs, so the service's own account, which may change its
// configuration, re-configures it too. 0 on success, 1 with the error on standard error.
int install_service(const ServiceIdentity& id, const std::string& command_line);
int start_service(const std::string& name);   // 1 when not installed, disabled or running
int stop_service(const std::string& name);    // never fails: 0
int remove_service(const std::string& name);  // 1 when not installed

// What the service manager reports of a service.
struct ServiceQuery {
  unsigned long error = 0;  // 0, or the system's error code (1060: not installed)
  std::string state;        // "running", "start_pending", "continue_pending", "stop_pending",
                            // "pause_pending", "paused" or "stopped"
  std::string command_line;
  std::string account;  // the account it runs under as the manager has it ("LocalSystem", "NT SERVICE\...")
};
ServiceQuery query_service(const std::string& name);

// An information entry in the Windows event log, by its id in the program's message table
// (whose text for each id is just the entry's own text).
enum class EventEntry : unsigned long { ServiceStarted = 1, RunSkipped = 2, ServiceEnded = 3 };
void event_log_info(const std::string& source, EventEntry entry, const std::string& text);

// The event log's record of `source` (EventMessageFile, TypesSupported), so its entries
// are shown as the source's own. 0 on success, else the system's error code.
unsigned long register_event_source(const std::string& source, const std::wstring& message_file);
// Removes that record; a source never registered is no error.
unsigned long remove_event_source(const std::string& source);

}  // namespace kx::platform
