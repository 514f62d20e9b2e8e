#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/wake_signal.h"
#include "main/app_state.h"
#include "tracker/session_peers.h"

namespace tallyfern {

// Starts `tracking_loop` on a thread of its own against the real desktop: a one-second timer,
// the X server's input state and the screen capture chain. The returned signal is the task
// handle that `signal_stop` wakes: a woken pause ends the session at once, after the block so
// far is closed and recorded.
std::shared_ptr<WakeSignal> start_tracking_task(std::shared_ptr<AppState> state,
                                                std::shared_ptr<StopFlag> stop,
                                                std::uint64_t session, std::string contract_id,
                                                std::string memo);

// The real peers, for the task above and for tests that want one of them.
class SystemSessionClock final : public SessionClock {
 public:
  SystemTime now_utc() override;
  std::chrono::nanoseconds since_boot() override;
  std::chrono::nanoseconds awake_since_boot() override;
};

// Waits on a monotonic timer; a woken signal ends the wait at once.
class WakeablePause final : public TickPause {
 public:
  explicit WakeablePause(std::shared_ptr<WakeSignal> wake) : wake_(std::move(wake)) {}
  bool pause_one_second() override;

 private:
  std::shared_ptr<WakeSignal> wake_;
};

class XInputSampler final : public InputSampler {
 public:
  Result<InputSample> sample() override;
  bool is_wayland() override;
};

// The screen capture chain. Defined apart, so only this adapter pulls in the capture library.
ScreenCapture& desktop_screen_capture();

}  // namespace tallyfern
