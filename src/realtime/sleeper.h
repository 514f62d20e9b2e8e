#pragma once

#include <chrono>

namespace tallyfern {

// The realtime task waits only through this, so tests can run its back-off in simulated time.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::seconds duration) = 0;
};

// Really sleeps the calling thread.
class ThreadSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::seconds duration) override;
};

}  // namespace tallyfern
