#pragma once
// Turns Ctrl+C and termination requests into a callback on a thread of its own, so
// a long run can stop cleanly (finish or drop the current file, release its lock).
#include <functional>
#include <memory>

namespace kx::platform {

// Must be created before other threads start (it blocks the signals for the threads
// created afterwards). While it lives, the signals call `on_stop` instead of ending
// the process.
class StopSignals {
 public:
  explicit StopSignals(std::function<void()> on_stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kx::platform
