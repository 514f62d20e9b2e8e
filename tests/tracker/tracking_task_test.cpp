// The real session task on its own thread, stopped the way the commands stop it.
#include "tracker/tracking_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tracker/tracking_session.h"

namespace tallyfern {
namespace {

TEST(WakeablePause, WokenSignalEndsThePauseAtOnce) {
  auto signal = std::make_shared<WakeSignal>();
  signal->wake();
  WakeablePause pause(signal);
  EXPECT_FALSE(pause.pause_one_second());
}

TEST(TrackingTask, SignalStopEndsTheTaskWhichRecordsItsBlockSoFar) {
  Settings settings = Settings::defaults();
  settings.capture_screenshots = false;
  settings.skip_idle = false;  // every second is billed, whatever the display shows
  auto state = std::make_shared<AppState>("/nonexistent", settings, open_queue(":memory:").value());
  auto stop = std::make_shared<StopFlag>();

  std::shared_ptr<WakeSignal> task =
      start_tracking_task(state, stop, begin_session(*state, "c-1"), "c-1", "memo");
  state->session.set(SessionHandle{stop, task});
  // Slow machines get plenty of time, here and below.
  for (int i = 0; i < 3000 && state->seconds_counter.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(state->seconds_counter.load(), 0U) << "the session never ticked";
  signal_stop(*state);

  EXPECT_TRUE(task->woken());
  // The task lets go of the state when it ends.
  for (int i = 0; i < 3000 && state.use_count() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(state.use_count(), 1) << "the task did not end";
  const std::vector<PendingInterval> queued = state->queue->read_batch(10).value();
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued[0].contract_id, "c-1");
  EXPECT_EQ(queued[0].memo, "memo");
  EXPECT_EQ(queued[0].minutes, 1);
  EXPECT_TRUE(state->session_finished.load());
}

}  // namespace
}  // namespace tallyfern
