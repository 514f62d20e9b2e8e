#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tallyfern {

// A one-way signal that a waiting task notices at once. The tracking task's one-second pause
// waits on it, so a stopped session does not wait out the second before it ends.
class WakeSignal {
 public:
  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    cv_.notify_all();
  }

  bool woken() const {
    std::lock_guard lock(mutex_);
    return woken_;
  }

  // Sleeps for `duration` unless woken first. Returns true when woken.
  template <typename Rep, typename Period>
  bool sleep_for(std::chrono::duration<Rep, Period> duration) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, duration, [this] { return woken_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace tallyfern
