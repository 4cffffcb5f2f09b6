#ifdef _WIN32
#include "platform/thread_slot.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace kx::platform {

namespace {

// Fiber-local storage hands its callback the value alone, so the value is kept with
// the cleanup that belongs to it.
struct Entry {
  ThreadSlot::Cleanup cleanup;
  void* value;
};

// Set once the program's static objects are being destroyed: Windows still runs the
// exiting thread's callbacks after that, when what a value refers to may be gone.
std::atomic<bool> g_exiting{false};

// Runs on the ending thread, after the C++ runtime's own per-thread clean-up.
void WINAPI run_cleanup(void* data) {
  auto* e = static_cast<Entry*>(data);
  if (!e || g_exiting) return;
  if (e->value) e->cleanup(e->value);
  delete e;
}

}  // namespace

ThreadSlot::ThreadSlot(Cleanup cleanup) : cleanup_(cleanup) {
  const DWORD key = FlsAlloc(run_cleanup);
  if (key == FLS_OUT_OF_INDEXES) throw std::runtime_error("Threadspeicher nicht verfügbar");
  key_ = key;
  static const bool registered = std::atexit([] { g_exiting = true; }) == 0;
  (void)registered;
}

void* ThreadSlot::get() const {
  auto* e = static_cast<Entry*>(FlsGetValue(static_cast<DWORD>(key_)));
  return e ? e->value : nullptr;
}

void ThreadSlot::set(void* value) {
  auto* e = static_cast<Entry*>(FlsGetValue(static_cast<DWORD>(key_)));
  if (e) {
    e->value = value;
    return;
  }
  e = new Entry{cleanup_, value};
  if (!FlsSetValue(static_cast<DWORD>(key_), e)) {
    delete e;
    throw std::runtime_error("Threadspeicher nicht verfügbar");
  }
}

}  // namespace kx::platform
#endif
