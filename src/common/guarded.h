#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

namespace tallyfern {

// A value behind its own mutex. The lock is held only for the read or update at hand: callers
// copy out what they need and never wait, sleep or make a request while inside `update`.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // Swaps in `value` and returns what was there, in one step.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

  // Runs `fn(T&)` under the lock and returns its result.
  template <typename Fn>
  auto update(Fn&& fn) -> std::invoke_result_t<Fn, T&> {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

  // Runs `fn(const T&)` under the lock and returns its result.
  template <typename Fn>
  auto read(Fn&& fn) const -> std::invoke_result_t<Fn, const T&> {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace tallyfern
