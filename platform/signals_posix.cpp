/*
 * Keeps SIGINT and SIGTERM blocked and lets one waiter thread collect them, so on_stop runs as
 * ordinary code, free of the limits on signal handlers.
 */
#ifndef _WIN32
#include <signal.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "platform/process.h"
#include "platform/signals.h"

namespace kx::platform {

struct StopSignals::Impl {
  sigset_t set{};
  sigset_t old{};
  std::atomic<bool> done{false};
  std::thread waiter;
};

StopSignals::StopSignals(std::function<void()> on_stop) : impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  // Comes before the thread starts: a new thread inherits the mask.
  pthread_sigmask(SIG_BLOCK, &impl_->set, &impl_->old);
  impl_->waiter = std::thread([impl = impl_.get(), on_stop = std::move(on_stop)] {
    set_thread_name("stop-signals");
    timespec step{0, 100 * 1000 * 1000};
    while (!impl->done.load()) {
      if (sigtimedwait(&impl->set, nullptr, &step) > 0 && !impl->done.load()) on_stop();
    }
  });
}

StopSignals::~StopSignals() {
  // Set before the wake-up, so the waiter does not take the SIGTERM sent here for a request to
  // stop.
  impl_->done = true;
  // Wakes the waiter now instead of at the end of its current wait step.
  pthread_kill(impl_->waiter.native_handle(), SIGTERM);
  impl_->waiter.join();
  pthread_sigmask(SIG_SETMASK, &impl_->old, nullptr);
}

}  // namespace kx::platform
#endif
