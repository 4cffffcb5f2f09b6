/*
 * Hosts one service under the Windows service manager, and registers, starts, stops, queries and
 * removes it, along with its event log source. run_service_dispatcher puts a Host on its stack,
 * publishes it through g_host and blocks; the manager then has service_main build the service, run
 * it and report its states, while control_handler passes on the stop control. These callbacks
 * reach the service only through g_host, so it has to be set before the dispatcher starts. The
 * registration functions keep no state between calls: they open the manager anew and, apart from
 * stop_service, hand failures back in their result.
 */
#ifdef _WIN32
#include <windows.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/service_host.h"
#include "platform/win_text.h"

namespace kx::platform {

namespace {

// Takes the error code as a parameter so that it is read before the output here can change it; the
// fixed 1 lets callers write "return fail(...)".
int fail(const std::string& what, DWORD code) {
  std::cerr << what << ": " << system_error_text(code) << "\n";
  return 1;
}

// The dispatcher calls plain functions; they reach the hosted service through these.
struct Host {
  std::wstring name;
  std::function<HostedService(ServiceReport)> make;
  SERVICE_STATUS_HANDLE handle = nullptr;
  // Guards status and checkpoint: reports come from service_main and from whatever thread the
  // hosted service reports on.
  std::mutex mutex;
  SERVICE_STATUS status{};
  HostedService service;
  DWORD checkpoint = 1;
};
// Points into run_service_dispatcher's stack frame and is valid only while that call is blocked.
Host* g_host = nullptr;

void report(DWORD state, DWORD wait_hint) {
  std::lock_guard lock(g_host->mutex);
  SERVICE_STATUS& s = g_host->status;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  // Stop is accepted only while running, so the manager delivers no stop control during start or
  // once stopping is reported.
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  s.dwWin32ExitCode = NO_ERROR;
  s.dwWaitHint = wait_hint;
  // Pending states need a rising checkpoint to show progress: the start report sends 1, a
  // following "stop_pending" sends 2. Settled states send 0 and leave the counter alone.
  s.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : g_host->checkpoint++;
  if (g_host->handle) SetServiceStatus(g_host->handle, &s);
}

// Reports no state itself: after a stop control the hosted service sends "stop_pending" through
// its ServiceReport, and STOPPED follows when run returns.
DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP) {
    if (g_host->service.stop) g_host->service.stop();
    return NO_ERROR;
  }
  if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  g_host->handle = RegisterServiceCtrlHandlerExW(g_host->name.c_str(), control_handler, nullptr);
  if (!g_host->handle) return;
  report(SERVICE_START_PENDING, 10000);
  // State names other than these three are ignored, and the hint counts only for "stop_pending".
  g_host->service = g_host->make([](const std::string& state, int hint) {
    if (state == "stop_pending") report(SERVICE_STOP_PENDING, static_cast<DWORD>(hint));
    else if (state == "stopped") report(SERVICE_STOPPED, 0);
    else if (state == "running") report(SERVICE_RUNNING, 0);
  });
  // Comes after g_host->service is assigned, because from here on a stop control may arrive and
  // needs its stop function.
  report(SERVICE_RUNNING, 0);
  // An exception must not leave this function, which the system calls; the STOPPED report below is
  // sent either way.
  try {
    if (g_host->service.run) g_host->service.run();
  } catch (...) {
  }
  report(SERVICE_STOPPED, 0);
}

// Owns one service manager handle and closes it at the end of the scope. Keep it a plain local: a
// copy would close the same handle twice.
struct ScHandle {
  SC_HANDLE h;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

}  // namespace

int run_service_dispatcher(const std::string& name, std::function<HostedService(ServiceReport)> make) {
  Host host;
  host.name = wide(name);
  host.make = std::move(make);
  g_host = &host;
  SERVICE_TABLE_ENTRYW table[] = {{host.name.data(), service_main}, {nullptr, nullptr}};
  // Blocks until the service has stopped. It fails when the process was not started by the service
  // manager, for instance from a console.
  BOOL ok = StartServiceCtrlDispatcherW(table);
  DWORD err = ok ? 0 : GetLastError();
  g_host = nullptr;
  if (!ok) return fail("Dienst-Dispatcher konnte nicht gestartet werden", err);
  return 0;
}

int install_service(const ServiceIdentity& id, const std::string& command_line) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return fail("Dienstverwaltung nicht erreichbar", GetLastError());
  std::wstring name = wide(id.name), display = wide(id.display_name), cmd = wide(command_line);
  std::wstring description = wide(id.description), account = wide(id.account);
  const wchar_t* start_name = account.empty() ? nullptr : account.c_str();
  // A virtual account has no password; the empty text is what the manager expects for it.
  const wchar_t* password = account.empty() ? nullptr : L"";
  SERVICE_DESCRIPTIONW desc{description.data()};
  // The service's own SID in its token: what the rights granted to that SID apply to.
  SERVICE_SID_INFO sid_info{SERVICE_SID_TYPE_UNRESTRICTED};
  // Only the rights to change and read the configuration are requested; creating a service needs
  // more and is asked for further down.
  ScHandle existing(OpenServiceW(scm.h, name.c_str(), SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG));
  if (existing) {
    // The account is named only when it changes: the service's own account re-configures
    // its entry after an update and has no business touching its logon.
    const ServiceQuery current = query_service(id.name);
    // Compared without regard to case: "nt service\x" and "NT SERVICE\X" are the same account.
    // When the query failed the account counts as different and is named again.
    const bool same_account = start_name && current.error == 0 &&
                              CompareStringOrdinal(wide(current.account).c_str(), -1, start_name, -1, TRUE) == CSTR_EQUAL;
    if (same_account) start_name = password = nullptr;
    // SERVICE_NO_CHANGE and null pointers leave a setting as it is, so without a start_name
    // neither account nor password is touched.
    if (!ChangeServiceConfigW(existing.h, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, cmd.c_str(),
                              nullptr, nullptr, nullptr, start_name, password, display.c_str()))
      return fail("Dienst konnte nicht umkonfiguriert werden", GetLastError());
    ChangeServiceConfig2W(existing.h, SERVICE_CONFIG_DESCRIPTION, &desc);
    // start_name is still set only when the account was named above, so the SID type is written
    // along with the logon and not on a plain re-configuration.
    if (start_name) ChangeServiceConfig2W(existing.h, SERVICE_CONFIG_SERVICE_SID_INFO, &sid_info);
    return 0;
  }
  DWORD err = GetLastError();
  // Only a service that does not exist leads on to creation; any other error, such as denied
  // access, ends here.
  if (err != ERROR_SERVICE_DOES_NOT_EXIST) return fail("Dienst konnte nicht geöffnet werden", err);
  ScHandle creator(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!creator) return fail("Dienstverwaltung nicht erreichbar", GetLastError());
  ScHandle created(CreateServiceW(creator.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, cmd.c_str(),
                                  nullptr, nullptr, nullptr, start_name, password));
  if (!created) return fail("Dienst konnte nicht angelegt werden", GetLastError());
  ChangeServiceConfig2W(created.h, SERVICE_CONFIG_DESCRIPTION, &desc);
  if (start_name) ChangeServiceConfig2W(created.h, SERVICE_CONFIG_SERVICE_SID_INFO, &sid_info);
  return 0;
}

// Success means the manager accepted the start, not that the service already reports running.
int start_service(const std::string& name) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return fail("Dienstverwaltung nicht erreichbar", GetLastError());
  ScHandle svc(OpenServiceW(scm.h, wide(name).c_str(), SERVICE_START));
  if (!svc) return fail("Dienst nicht gefunden", GetLastError());
  // Right after a registration change the database can still be locked for a moment.
  for (int attempt = 0;; ++attempt) {
    if (StartServiceW(svc.h, 0, nullptr)) return 0;
    DWORD err = GetLastError();
    // Only the locked database is retried: 50 pauses of 100 ms, about five seconds, then the error
    // is reported.
    if (err != ERROR_SERVICE_DATABASE_LOCKED || attempt >= 50) return fail("Dienst konnte nicht gestartet werden", err);
    Sleep(100);
  }
}

// Sends the stop control without waiting for the service to end; a caller that needs it stopped
// has to look at query_service.
int stop_service(const std::string& name) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return 0;
  ScHandle svc(OpenServiceW(scm.h, wide(name).c_str(), SERVICE_STOP));
  if (!svc) return 0;
  SERVICE_STATUS status{};
  ControlService(svc.h, SERVICE_CONTROL_STOP, &status);
  return 0;
}

int remove_service(const std::string& name) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return fail("Dienstverwaltung nicht erreichbar", GetLastError());
  ScHandle svc(OpenServiceW(scm.h, wide(name).c_str(), DELETE));
  if (!svc) return fail("Dienst nicht gefunden", GetLastError());
  // Only marks the service for deletion: the entry disappears once the service has stopped and the
  // open handles to it are closed.
  if (!DeleteService(svc.h)) return fail("Dienst konnte nicht entfernt werden", GetLastError());
  return 0;
}

// The first step that fails sets error and ends the query. state may already be filled when
// reading the configuration fails, so check error first.
ServiceQuery query_service(const std::string& name) {
  ServiceQuery out;
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) {
    out.error = GetLastError();
    return out;
  }
  ScHandle svc(OpenServiceW(scm.h, wide(name).c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  if (!svc) {
    out.error = GetLastError();
    return out;
  }
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(svc.h, &status)) {
    out.error = GetLastError();
    return out;
  }
  switch (status.dwCurrentState) {
    case SERVICE_RUNNING: out.state = "running"; break;
    case SERVICE_START_PENDING: out.state = "start_pending"; break;
    case SERVICE_CONTINUE_PENDING: out.state = "continue_pending"; break;
    case SERVICE_STOP_PENDING: out.state = "stop_pending"; break;
    case SERVICE_PAUSE_PENDING: out.state = "pause_pending"; break;
    case SERVICE_PAUSED: out.state = "paused"; break;
    default: out.state = "stopped"; break;
  }
  DWORD needed = 0;
  // Called without a buffer to learn the size; this call is expected to fail and set needed.
  QueryServiceConfigW(svc.h, nullptr, 0, &needed);
  std::vector<unsigned char> buf(needed ? needed : 1);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!needed || !QueryServiceConfigW(svc.h, config, needed, &needed)) {
    out.error = GetLastError();
    // Keeps a failure from looking like success, since 0 in error means the query worked.
    if (!out.error) out.error = ERROR_INVALID_DATA;
    return out;
  }
  // The strings lie inside buf, so they are converted to own copies before it goes away.
  if (config->lpBinaryPathName) out.command_line = narrow(config->lpBinaryPathName);
  if (config->lpServiceStartName) out.account = narrow(config->lpServiceStartName);
  return out;
}

namespace {
std::wstring event_source_key(const std::string& source) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + wide(source);
}
}  // namespace

// An existing key is opened and its values overwritten, so registering again is fine.
unsigned long register_event_source(const std::string& source, const std::wstring& message_file) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, event_source_key(source).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return static_cast<unsigned long>(rc);
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size is in bytes and includes the terminating zero: a path of 10 characters gives 22.
  rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(message_file.c_str()),
                      static_cast<DWORD>((message_file.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS)
    rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  RegCloseKey(key);
  return static_cast<unsigned long>(rc);
}

unsigned long remove_event_source(const std::string& source) {
  LONG rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, event_source_key(source).c_str());
  return rc == ERROR_FILE_NOT_FOUND ? 0 : static_cast<unsigned long>(rc);
}

// Gives no result: when the log cannot be opened, the entry is dropped.
void event_log_info(const std::string& source, EventEntry entry, const std::string& text) {
  HANDLE h = RegisterEventSourceW(nullptr, wide(source).c_str());
  if (!h) return;
  std::wstring w = wide(text);
  const wchar_t* strings[] = {w.c_str()};
  // The enum's number is the event id, so RunSkipped is logged as 2, with the text as its single
  // insertion string.
  ReportEventW(h, EVENTLOG_INFORMATION_TYPE, 0, static_cast<DWORD>(entry), nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(h);
}

}  // namespace kx::platform
#endif
