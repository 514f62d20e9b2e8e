#include "tracker/tracking_task.h"

#include <chrono>

#include "common/boot_clock.h"
#include "common/task.h"
#include "tracker/tracking_session.h"

namespace tallyfern {

SystemTime SystemSessionClock::now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::chrono::nanoseconds SystemSessionClock::since_boot() {
  return BootClock::now().time_since_epoch();
}

std::chrono::nanoseconds SystemSessionClock::awake_since_boot() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

bool WakeablePause::pause_one_second() {
  return !wake_->sleep_for(std::chrono::seconds(1));
}

Result<InputSample> XInputSampler::sample() {
  return sample_input();
}

bool XInputSampler::is_wayland() {
  return is_wayland_session();
}

std::shared_ptr<WakeSignal> start_tracking_task(std::shared_ptr<AppState> state,
                                                std::shared_ptr<StopFlag> stop,
                                                std::uint64_t session, std::string contract_id,
                                                std::string memo) {
  auto wake = std::make_shared<WakeSignal>();
  // Known before its thread runs, so that an end of the process right after the start still
  // waits for the session.
  state->running_sessions.started(session);
  spawn_task("tracking", [state = std::move(state), stop = std::move(stop), session,
                          contract_id = std::move(contract_id), memo = std::move(memo),
                          wake]() mutable {
    SystemSessionClock clock;
    WakeablePause pause(wake);
    XInputSampler sampler;
    tracking_loop(std::move(state), std::move(stop), session, std::move(contract_id),
                  std::move(memo), SessionPeers{clock, pause, sampler, desktop_screen_capture()});
  });
  return wake;
}

}  // namespace tallyfern
