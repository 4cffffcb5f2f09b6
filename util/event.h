#pragma once
// A flag other threads set and clear, with waits that wake at once when it is set.
// Used for the cancel flag (set = cancel) and the pause gate (set = may go on).
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kx {

class Event {
 public:
  explicit Event(bool initially_set = false) : set_(initially_set) {}
  void set() {
    {
      std::lock_guard lock(m_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lock(m_);
    set_ = false;
  }
  bool is_set() const {
    std::lock_guard lock(m_);
    return set_;
  }
  void wait() const {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return set_; });
  }
  // True when the flag is set before the time is up.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, d, [&] { return set_; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool set_;
};

}  // namespace kx
