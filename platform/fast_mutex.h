#pragma once
// A lock for the PDF library, which takes one around every reference count change: many
// millions of times per run, almost never contended. On Windows the MinGW std::mutex goes
// through a POSIX emulation layer that cost a tenth of the indexing time; an atomic flag
// costs one instruction when free and gives the processor away while it is not.
#include <atomic>
#include <mutex>
#include <thread>

namespace kx::platform {

#ifdef _WIN32
class FastMutex {
 public:
  void lock() noexcept {
    for (int spins = 0; held_.exchange(true, std::memory_order_acquire); ++spins) {
      if (spins >= 64) std::this_thread::yield();
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};
#else
using FastMutex = std::mutex;
#endif

}  // namespace kx::platform
