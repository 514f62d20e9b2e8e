#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tallyfern {

// A one-way cancellation signal that a waiting task notices at once. The tracking task's
// one-second pause waits on it, so stopping a session does not wait out the second.
class CancelToken {
 public:
  void cancel() {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

  bool is_cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // Sleeps for `duration` unless cancelled first. Returns true when cancelled.
  template <typename Rep, typename Period>
  bool sleep_for(std::chrono::duration<Rep, Period> duration) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, duration, [this] { return cancelled_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

}  // namespace tallyfern
