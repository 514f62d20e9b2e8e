#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tallyfern {

// Wakes one waiter early. A notification made while nobody waits is stored as a single permit
// that ends the next wait at once; further notifications before that wait add nothing.
class Notifier {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      permit_ = true;
    }
    cv_.notify_one();
  }

  // Waits until notified or until `timeout` has passed. Returns true when a permit was taken.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    const bool notified = cv_.wait_for(lock, timeout, [this] { return permit_; });
    permit_ = false;
    return notified;
  }

  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return permit_; });
    permit_ = false;
  }

  // Takes the stored permit without waiting. Returns whether there was one.
  bool try_take() {
    std::lock_guard lock(mutex_);
    const bool had = permit_;
    permit_ = false;
    return had;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool permit_ = false;
};

}  // namespace tallyfern
