/*
 * Registers one console handler for the process, which calls the callback kept in g_on_stop;
 * g_mutex guards it, as Windows runs the handler on another thread.
 */
#ifdef _WIN32
#include <windows.h>

#include <mutex>

#include "platform/signals.h"

namespace kx::platform {

namespace {
std::mutex g_mutex;
std::function<void()> g_on_stop;

BOOL WINAPI handler(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  std::lock_guard lock(g_mutex);
  if (g_on_stop) g_on_stop();
  return TRUE;
}
}  // namespace

struct StopSignals::Impl {};

StopSignals::StopSignals(std::function<void()> on_stop) : impl_(std::make_unique<Impl>()) {
  {
    std::lock_guard lock(g_mutex);
    g_on_stop = std::move(on_stop);
  }
  SetConsoleCtrlHandler(handler, TRUE);
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(handler, FALSE);
  // While a handler call holds the mutex, the clearing below waits for on_stop to return.
  std::lock_guard lock(g_mutex);
  g_on_stop = nullptr;
}

}  // namespace kx::platform
#endif
