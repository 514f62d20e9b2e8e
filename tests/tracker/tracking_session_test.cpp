// The tracking session in simulated time: a fake clock, pause, sampler and capture around the
// real loop and a real in-memory queue.
#include "tracker/tracking_session.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/time_text.h"
#include "support/temp_dir.h"

namespace tallyfern {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

const SystemTime kStart{std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + 9h};
const std::vector<std::uint8_t> kPng{0x89, 'P', 'N', 'G'};
constexpr std::uint64_t kRunawayTicks = 100'000;

SystemTime at(seconds offset, std::chrono::nanoseconds extra = 0ns) {
  return kStart + offset + extra;
}

// The desk the session watches: a clock that moves only when the session pauses, a user whose
// activity is scripted per tick, and a capture that records when it was asked.
class SimulatedDesk final : public SessionClock,
                            public TickPause,
                            public InputSampler,
                            public ScreenCapture {
 public:
  SystemTime now = kStart;
  std::chrono::nanoseconds boot = 3h;   // since_boot(): moves with `now`, sleeps included
  std::chrono::nanoseconds awake = 2h;  // awake_since_boot(): stands still while asleep
  std::uint64_t ticks = 0;
  // Where the session stands still for `sleep`, once: in the loop step made of tick
  // `sleep_in_step - 1`'s work (its screenshot included) and the pause that ends in tick
  // `sleep_in_step`. The test cannot suspend the machine; a suspend is the boot-time and wall
  // clocks moving on while the monotonic one stands still, as the kernel's clocks do.
  enum class Standstill {
    SuspendInPause,
    StoppedInPause,  // a stopped process: every clock runs on
    SuspendInTickWork,
    SuspendInCapture,
  };
  std::uint64_t sleep_in_step = 0;
  std::chrono::nanoseconds sleep{0};
  Standstill standstill = Standstill::SuspendInPause;
  std::shared_ptr<WakeSignal> wake = std::make_shared<WakeSignal>();

  std::function<bool(std::uint64_t tick)> active = [](std::uint64_t) { return true; };
  std::function<InputSample(std::uint64_t tick)> input;  // when set, replaces `active`
  bool wayland = false;
  bool readable = true;

  std::function<void(std::uint64_t next_tick)> before_pause;
  std::function<void(std::uint64_t tick)> during_tick;

  std::function<Result<std::vector<std::uint8_t>>()> shot = [] {
    return Result<std::vector<std::uint8_t>>(kPng);
  };
  std::vector<std::uint64_t> shot_ticks;
  std::uint32_t shot_width = 0;
  bool shot_blur = false;

  SessionPeers peers() { return SessionPeers{*this, *this, *this, *this}; }

  SystemTime now_utc() override { return now; }
  std::chrono::nanoseconds since_boot() override { return boot; }
  std::chrono::nanoseconds awake_since_boot() override { return awake; }

  bool pause_one_second() override {
    if (before_pause) before_pause(ticks + 1);
    if (wake->woken()) return false;
    if (ticks >= kRunawayTicks) {
      ADD_FAILURE() << "the session never ended";
      return false;
    }
    stand_still_if(Standstill::SuspendInPause);
    if (stands_still_here(Standstill::StoppedInPause)) stop_process(sleep);
    now += 1s;
    boot += 1s;
    awake += 1s;
    ++ticks;
    return true;
  }

  Result<InputSample> sample() override {
    stand_still_if(Standstill::SuspendInTickWork);
    if (during_tick) during_tick(ticks);
    if (!readable) return fail("cannot open the X display");
    if (input) return input(ticks);
    if (active(ticks)) ++moves_;
    return InputSample{.x = moves_, .y = 0, .buttons = {}, .keys = {}};
  }

  bool is_wayland() override { return wayland; }

  Result<std::vector<std::uint8_t>> capture(std::uint32_t max_width, bool blur) override {
    stand_still_if(Standstill::SuspendInCapture);
    shot_ticks.push_back(ticks);
    shot_width = max_width;
    shot_blur = blur;
    return shot();
  }

 private:
  // Whether this is the place and step where the session stands still. In a pause, `ticks` is
  // still the tick before it; in a tick's work it is that tick.
  bool stands_still_here(Standstill place) const {
    return standstill == place && ticks + 1 == sleep_in_step;
  }

  void stand_still_if(Standstill place) {
    if (stands_still_here(place)) suspend(sleep);
  }

  // The machine sleeps: the monotonic clock stands still.
  void suspend(std::chrono::nanoseconds length) {
    now += std::chrono::duration_cast<SystemTime::duration>(length);
    boot += length;
  }

  // The process stands still while the machine runs on: every clock moves.
  void stop_process(std::chrono::nanoseconds length) {
    suspend(length);
    awake += length;
  }

  std::int32_t moves_ = 0;
};

Settings session_settings() {
  Settings settings = Settings::defaults();
  settings.interval_secs = 600;
  settings.screenshot_max_width = 1280;
  settings.capture_screenshots = false;
  settings.blur_screenshots = false;
  settings.skip_idle = true;
  settings.idle_timeout_secs = 3600;
  return settings;
}

class TrackingSessionTest : public ::testing::Test {
 protected:
  TrackingSessionTest()
      : state(std::make_shared<AppState>("/nonexistent", session_settings(),
                                         open_queue(":memory:").value())) {}

  // What start_tracking does around the task, then the task itself on this thread.
  void run(std::string contract_id = "c-1", std::string memo = "writing tests") {
    state->current_settings.set(settings);
    start_session(contract_id, desk.wake);
    tracking_loop(state, stop, session, std::move(contract_id), std::move(memo), desk.peers());
  }

  void start_session(const std::string& contract_id, std::shared_ptr<WakeSignal> task) {
    signal_stop(*state);
    session = begin_session(*state, contract_id);
    stop = std::make_shared<StopFlag>();
    state->session.set(SessionHandle{stop, std::move(task)});
  }

  // signal_stop from the page at the pause before tick `tick`: the usual way a session ends.
  void stop_at_pause(std::uint64_t tick) {
    desk.before_pause = [this, tick](std::uint64_t next) {
      if (next == tick) signal_stop(*state);
    };
  }

  // signal_stop while the session is busy inside tick `tick` (reading input).
  void stop_during_tick(std::uint64_t tick) {
    desk.during_tick = [this, tick](std::uint64_t now_tick) {
      if (now_tick == tick) signal_stop(*state);
    };
  }

  // start_tracking of contract "c-2" while the session is busy inside tick `tick`.
  void supersede_during_tick(std::uint64_t tick) {
    desk.during_tick = [this, tick](std::uint64_t now_tick) {
      if (now_tick == tick) start_session("c-2", std::make_shared<WakeSignal>());
    };
  }

  // Every insert fails from now on: the queue's directory vanishes, so SQLite cannot create its
  // journal.
  void use_failing_queue() {
    std::string pattern = ::testing::TempDir() + "tracker-enqueue-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path dir = pattern;
    state = std::make_shared<AppState>(dir, session_settings(),
                                       open_queue((dir / "queue.db").string()).value());
    std::filesystem::remove_all(dir);
  }

  std::vector<PendingInterval> rows() { return state->queue->read_batch(1000).value(); }
  TrackerStatus status() { return state->tracker_status.get(); }

  Settings settings = session_settings();
  SimulatedDesk desk;
  std::shared_ptr<AppState> state;
  std::shared_ptr<StopFlag> stop;
  std::uint64_t session = 0;
};

struct BillingCase {
  const char* name;
  bool skip_idle;
  bool wayland;
  bool readable;
  std::function<bool(std::uint64_t)> active;
  std::uint64_t ticks;  // stopped at the pause after these
  std::vector<std::uint64_t> billed_secs;
  std::string note;
  std::uint64_t seconds_shown;
  std::uint64_t idle_seconds;
};

class BillingTest : public TrackingSessionTest,
                    public ::testing::WithParamInterface<BillingCase> {};

TEST_P(BillingTest, BillsFromBlockStartToTheLastActiveSecond) {
  const BillingCase& c = GetParam();
  settings.skip_idle = c.skip_idle;
  desk.wayland = c.wayland;
  desk.readable = c.readable;
  desk.active = c.active;
  state->tracker_status.update([](TrackerStatus& s) { s.last_screenshot_at = "earlier"; });
  stop_at_pause(c.ticks + 1);

  run();

  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), c.billed_secs.size());
  for (std::size_t i = 0; i < queued.size(); ++i) {
    const seconds block_start(600 * i);
    SCOPED_TRACE(i);
    EXPECT_EQ(queued[i].started_at, rfc3339_utc(at(block_start)));
    EXPECT_EQ(queued[i].ended_at,
              rfc3339_utc(at(block_start + seconds(static_cast<std::int64_t>(c.billed_secs[i])))));
    EXPECT_EQ(queued[i].minutes, whole_minutes(c.billed_secs[i]));
    EXPECT_EQ(queued[i].worked_on, "2026-03-02");
    EXPECT_EQ(queued[i].contract_id, "c-1");
    EXPECT_EQ(queued[i].memo, "writing tests");
    EXPECT_EQ(queued[i].source, "tracker");
    EXPECT_TRUE(queued[i].png.empty());
    EXPECT_EQ(queued[i].screenshot_ref, std::nullopt);
  }
  EXPECT_EQ(status().last_sync_error, c.note);
  EXPECT_EQ(state->seconds_counter.load(), c.seconds_shown);
  EXPECT_EQ(status().idle_seconds, c.idle_seconds);
  EXPECT_FALSE(status().idle_stopped);
  EXPECT_TRUE(desk.shot_ticks.empty());
  EXPECT_EQ(status().last_screenshot_at, "earlier") << "screenshots are off";
}

INSTANTIATE_TEST_SUITE_P(Blocks, BillingTest,
                         ::testing::Values(BillingCase{"ActiveFirst100Seconds",
                                                       true,
                                                       false,
                                                       true,
                                                       [](auto t) { return t <= 100; },
                                                       600,
                                                       {100},
                                                       "",
                                                       100,
                                                       500},
                                           BillingCase{"InactiveMiddleThenActive",
                                                       true,
                                                       false,
                                                       true,
                                                       [](auto t) { return t <= 100 || t > 300; },
                                                       600,
                                                       {600},
                                                       "",
                                                       600,
                                                       0},
                                           BillingCase{"BlockWithoutActivity",
                                                       true,
                                                       false,
                                                       true,
                                                       [](auto t) { return t <= 600; },
                                                       1200,
                                                       {600},
                                                       kIdleBlockNote,
                                                       600,
                                                       600},
                                           BillingCase{"SkipIdleOffBillsInFull",
                                                       false,
                                                       false,
                                                       true,
                                                       [](auto t) { return t == 1; },
                                                       1200,
                                                       {600, 600},
                                                       "",
                                                       1200,
                                                       0},
                                           BillingCase{"WaylandBillsInFull",
                                                       true,
                                                       true,
                                                       true,
                                                       [](auto t) { return t == 1; },
                                                       600,
                                                       {600},
                                                       kWaylandNote,
                                                       600,
                                                       0},
                                           BillingCase{"WaylandWithActivityHasNoNote",
                                                       true,
                                                       true,
                                                       true,
                                                       [](auto) { return true; },
                                                       600,
                                                       {600},
                                                       "",
                                                       600,
                                                       0},
                                           BillingCase{"NoXDisplayBillsInFull",
                                                       true,
                                                       false,
                                                       false,
                                                       [](auto) { return false; },
                                                       600,
                                                       {600},
                                                       kInputUnreadableNote,
                                                       600,
                                                       0}),
                         [](const auto& info) { return info.param.name; });

TEST_F(TrackingSessionTest, TwoHoursWithoutIdleDetectionAreTwelveFullBlocks) {
  settings.skip_idle = false;
  desk.active = [](auto) { return false; };
  stop_at_pause(7201);

  run();

  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), 12U);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(queued[i].minutes, 10);
    if (i > 0) {
      EXPECT_EQ(queued[i].started_at, queued[i - 1].ended_at);
    }
  }
  EXPECT_EQ(state->seconds_counter.load(), 7200U);
  EXPECT_EQ(status().idle_seconds, 0U);
}

// Where the sleep falls and what the user does around it. Unless a row says otherwise: in the
// middle of a block, 45 seconds in, with the user working before and 30 seconds after waking.
struct SleepScene {
  std::uint64_t sleep_in_step = 46;
  std::uint64_t interval_secs = 600;
  std::uint64_t shot_second = 600;
  std::uint64_t last_active_tick = kRunawayTicks;
  std::uint64_t idle_timeout_secs = 3600;
  std::uint64_t stop_before_tick = 77;  // 0: none, the session ends at its idle stop
};

// The machine sleeps an hour or a few seconds; the first block starts a minute before midnight.
struct SleepCase {
  const char* name;
  std::chrono::nanoseconds sleep;
  SimulatedDesk::Standstill standstill;
  struct Interval {
    seconds start;  // from the first block's start
    seconds billed;
    const char* worked_on;
    bool screenshot;
  };
  std::vector<Interval> intervals;
  std::uint64_t seconds_shown;
  std::vector<std::uint64_t> shot_ticks = {76};
  SleepScene scene = {};
  struct IdleStretch {
    seconds start;  // from the first block's start
    seconds end;
  };
  std::optional<IdleStretch> idle = std::nullopt;  // left by the idle stop that ends the session
};

class SleepTest : public TrackingSessionTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(SleepTest, TimeWorkedAfterWakingIsNotBilledInsideTheSleep) {
  const SleepCase& c = GetParam();
  const SleepScene& scene = c.scene;
  const SystemTime first_start =
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 23h + 59min +
      std::chrono::nanoseconds(static_cast<std::int64_t>(scene.shot_second) - 1);
  desk.now = first_start;
  settings.capture_screenshots = true;
  settings.interval_secs = scene.interval_secs;
  settings.idle_timeout_secs = scene.idle_timeout_secs;
  desk.active = [last = scene.last_active_tick](std::uint64_t t) { return t <= last; };
  desk.sleep_in_step = scene.sleep_in_step;
  desk.sleep = c.sleep;
  desk.standstill = c.standstill;
  if (scene.stop_before_tick > 0) stop_at_pause(scene.stop_before_tick);

  run();

  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), c.intervals.size());
  for (std::size_t i = 0; i < queued.size(); ++i) {
    SCOPED_TRACE(i);
    const SleepCase::Interval& expected = c.intervals[i];
    const SystemTime start = first_start + expected.start;
    EXPECT_EQ(queued[i].started_at, rfc3339_utc(start));
    EXPECT_EQ(queued[i].ended_at, rfc3339_utc(start + expected.billed));
    EXPECT_EQ(queued[i].worked_on, expected.worked_on);
    EXPECT_EQ(queued[i].png.empty(), !expected.screenshot);
    EXPECT_EQ(queued[i].contract_id, "c-1");
  }
  // None is taken on waking for the block before.
  EXPECT_EQ(desk.shot_ticks, c.shot_ticks);
  EXPECT_EQ(state->seconds_counter.load(), c.seconds_shown);
  // An idle stretch never runs across the sleep: idleness counts from the wake.
  const std::optional<PendingIdle> idle = state->pending_idle.get();
  ASSERT_EQ(idle.has_value(), c.idle.has_value());
  if (c.idle) {
    const SystemTime start = first_start + c.idle->start;
    EXPECT_EQ(idle->started_at, rfc3339_utc(start));
    EXPECT_EQ(idle->ended_at, rfc3339_utc(first_start + c.idle->end));
    EXPECT_EQ(idle->worked_on, worked_on(start));
    EXPECT_EQ(idle->minutes,
              whole_minutes(static_cast<std::uint64_t>((c.idle->end - c.idle->start).count())));
  }
}

// An hour's sleep 45 s in: the block so far, without screenshot, and the 30 s worked after
// waking, in a block of their own on the next day.
const std::vector<SleepCase::Interval> kSplitByAnHour = {{0s, 45s, "2026-03-01", false},
                                                         {46s + 1h, 30s, "2026-03-02", true}};

INSTANTIATE_TEST_SUITE_P(
    Gaps, SleepTest,
    ::testing::Values(
        // The pause that held the sleep is no tick; the next block starts on waking.
        SleepCase{"AnHourGivesTwoIntervals", 1h, SimulatedDesk::Standstill::SuspendInPause,
                  kSplitByAnHour, 75},
        SleepCase{"AnHourStoppedGivesTwoIntervals", 1h, SimulatedDesk::Standstill::StoppedInPause,
                  kSplitByAnHour, 75},
        // A sleep while a tick does its work, or while the block's screenshot is taken: that
        // tick is the block's last, and the next pause is no tick.
        SleepCase{"AnHourInATicksWorkGivesTwoIntervals", 1h,
                  SimulatedDesk::Standstill::SuspendInTickWork, kSplitByAnHour, 75},
        SleepCase{"AnHourInTheScreenshotGivesTwoIntervals",
                  1h,
                  SimulatedDesk::Standstill::SuspendInCapture,
                  {{0s, 45s, "2026-03-01", true}, {46s + 1h, 30s, "2026-03-02", true}},
                  75,
                  {45, 76},
                  {.shot_second = 45}},
        SleepCase{"ElevenSecondsInATicksWorkGiveTwoIntervals",
                  11s,
                  SimulatedDesk::Standstill::SuspendInTickWork,
                  {{0s, 45s, "2026-03-01", false}, {57s, 30s, "2026-03-01", true}},
                  75},
        SleepCase{"AnElevenSecondPauseGivesTwoIntervals",
                  10s,
                  SimulatedDesk::Standstill::SuspendInPause,
                  {{0s, 45s, "2026-03-01", false}, {56s, 30s, "2026-03-01", true}},
                  75},
        // A slow second is not a sleep: it is a tick, and the block goes on.
        SleepCase{"ATenSecondPauseChangesNothing",
                  9s,
                  SimulatedDesk::Standstill::SuspendInPause,
                  {{0s, 76s, "2026-03-01", true}},
                  76},
        SleepCase{"TenSecondsInATicksWorkChangeNothing",
                  10s,
                  SimulatedDesk::Standstill::SuspendInTickWork,
                  {{0s, 76s, "2026-03-01", true}},
                  76},
        // Idle from 5 s on with an idle limit of 90 s: the sleep cuts the idle run, and the idle
        // stop comes 90 s after waking, its stretch starting at the wake. Blocks of 45 s, whose
        // last tick holds the sleep: in its reading, or in its screenshot.
        SleepCase{"AnHourInTheLastTickOfABlockRestartsIdleness",
                  1h,
                  SimulatedDesk::Standstill::SuspendInTickWork,
                  {{0s, 5s, "2026-03-01", true}},
                  5,
                  {15, 60, 105},
                  {.interval_secs = 45,
                   .shot_second = 15,
                   .last_active_tick = 5,
                   .idle_timeout_secs = 90,
                   .stop_before_tick = 0},
                  SleepCase::IdleStretch{45s + 1h, 135s + 1h}},
        SleepCase{"AnHourInTheScreenshotOfTheLastTickRestartsIdleness",
                  1h,
                  SimulatedDesk::Standstill::SuspendInCapture,
                  {{0s, 5s, "2026-03-01", true}},
                  5,
                  {45, 90},
                  {.interval_secs = 45,
                   .shot_second = 45,
                   .last_active_tick = 5,
                   .idle_timeout_secs = 90,
                   .stop_before_tick = 0},
                  SleepCase::IdleStretch{45s + 1h, 135s + 1h}},
        // The tick that reaches the idle limit, 95 s in, holds the sleep: no idle stop for the
        // run it cut, and the block closes without a screenshot taken on waking.
        SleepCase{"AnHourInTheTickThatReachesTheIdleLimitRestartsIdleness",
                  1h,
                  SimulatedDesk::Standstill::SuspendInTickWork,
                  {{0s, 5s, "2026-03-01", false}},
                  5,
                  {},
                  {.sleep_in_step = 96,
                   .last_active_tick = 5,
                   .idle_timeout_secs = 90,
                   .stop_before_tick = 0},
                  SleepCase::IdleStretch{95s + 1h, 185s + 1h}},
        // The screenshot taken when the block closes at that idle stop holds the sleep; it is
        // kept, as one taken in a tick is.
        SleepCase{"AnHourInTheClosingScreenshotOfAnIdleStopRestartsIdleness",
                  1h,
                  SimulatedDesk::Standstill::SuspendInCapture,
                  {{0s, 5s, "2026-03-01", true}},
                  5,
                  {95},
                  {.sleep_in_step = 96,
                   .last_active_tick = 5,
                   .idle_timeout_secs = 90,
                   .stop_before_tick = 0},
                  SleepCase::IdleStretch{95s + 1h, 185s + 1h}}),
    [](const auto& info) { return info.param.name; });

// Idle since 10 s into the block, then an hour's sleep 45 s in, and still idle after waking.
TEST_F(TrackingSessionTest, ASleepEndsTheIdleRunAndIdlenessCountsFromTheWake) {
  settings.idle_timeout_secs = 90;
  desk.active = [](auto t) { return t <= 10; };
  desk.sleep_in_step = 46;
  desk.sleep = 1h;
  std::vector<std::uint64_t> idle_shown;  // before the pauses of ticks 46 to 48
  desk.before_pause = [&](std::uint64_t next) {
    if (next >= 46 && next <= 48) idle_shown.push_back(status().idle_seconds);
  };

  run();

  // The 35 idle seconds before the sleep stay with the block it closed.
  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued[0].started_at, rfc3339_utc(at(0s)));
  EXPECT_EQ(queued[0].ended_at, rfc3339_utc(at(10s)));
  EXPECT_EQ(idle_shown, (std::vector<std::uint64_t>{35, 0, 1}));
  // The idle limit is reached 90 s after waking, and the stretch starts at the wake.
  EXPECT_EQ(desk.ticks, 136U);
  EXPECT_EQ(state->pending_idle.get(), (PendingIdle{.contract_id = "c-1",
                                                    .memo = "writing tests",
                                                    .started_at = rfc3339_utc(at(46s + 1h)),
                                                    .ended_at = rfc3339_utc(at(136s + 1h)),
                                                    .worked_on = "2026-03-02",
                                                    .minutes = 2}));
  EXPECT_EQ(status().idle_pending_secs, 90U);
  EXPECT_EQ(state->seconds_counter.load(), 10U);
}

TEST_F(TrackingSessionTest, ShortSettingsAreRaisedToThirtySecondBlocks) {
  settings.interval_secs = 10;
  stop_at_pause(61);

  run();

  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), 2U);
  EXPECT_EQ(queued[0].ended_at, rfc3339_utc(at(30s)));
  EXPECT_EQ(queued[1].started_at, rfc3339_utc(at(30s)));
  EXPECT_EQ(queued[1].minutes, 1);
}

TEST_F(TrackingSessionTest, BlockCarriesItsKeystrokesClicksAndActivity) {
  settings.interval_secs = 30;
  // A key goes down on every even tick, the first button on every tenth.
  desk.input = [](std::uint64_t t) {
    InputSample sample;
    if (t % 2 == 0) sample.keys = {38};
    sample.buttons[0] = t % 10 == 0;
    return sample;
  };
  stop_at_pause(31);

  run();

  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued[0].keystrokes, 15);
  EXPECT_EQ(queued[0].mouse_clicks, 3);
  EXPECT_EQ(queued[0].activity_pct, 52);  // 15 active of 29 compared readings
  EXPECT_EQ(status().current_activity_pct, 52U);
  EXPECT_EQ(queued[0].ended_at, rfc3339_utc(at(30s)));  // the last second was active
}

TEST_F(TrackingSessionTest, OnlyTheFirstReadingGivesZeroActivity) {
  stop_during_tick(1);

  run();

  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued[0].activity_pct, 0);
  EXPECT_EQ(queued[0].minutes, 1);
  EXPECT_EQ(queued[0].ended_at, rfc3339_utc(at(1s)));
}

TEST_F(TrackingSessionTest, StopFoundAtTickBoundaryClosesAndRecordsTheBlock) {
  stop_during_tick(45);

  run();

  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued[0].ended_at, rfc3339_utc(at(45s)));
  EXPECT_EQ(queued[0].minutes, 1);
  EXPECT_EQ(desk.ticks, 45U);
  // No session began after the stop, so the stopped one still counts the tick it was inside.
  EXPECT_EQ(state->seconds_counter.load(), 45U);
  EXPECT_TRUE(state->session_finished.load());
  EXPECT_FALSE(state->session.get().has_value());
}

// Stopped at the pause before tick `stop_before_tick`, with screenshots on (due at each block's
// last second) and a user who moves the pointer every second until `last_active_tick`, pressing
// a key every second second and the first button every tenth.
struct StopCase {
  const char* name;
  std::uint64_t interval_secs;
  std::uint64_t last_active_tick;
  std::uint64_t stop_before_tick;
  std::vector<std::uint64_t> billed_secs;  // one per recorded block, the stopped one last
  // The last recorded block's counts; its activity is also the last one shown.
  std::int64_t keystrokes;
  std::int64_t mouse_clicks;
  std::int64_t activity_pct;
  std::vector<std::uint64_t> shot_ticks;
  std::string note;
  std::uint64_t seconds_shown;
};

class StopAtThePauseTest : public TrackingSessionTest,
                           public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopAtThePauseTest, ClosesTheBlockSoFarLikeAnyBlockEnd) {
  const StopCase& c = GetParam();
  settings.interval_secs = c.interval_secs;
  settings.capture_screenshots = true;
  desk.now = at(0s, 599ns);  // 599 ns past the second: the screenshot is due at the last tick
  desk.input = [last = c.last_active_tick](std::uint64_t t) {
    InputSample sample;
    sample.x = static_cast<std::int32_t>(std::min(t, last));
    if (t <= last && t % 2 == 0) sample.keys = {38};
    sample.buttons[0] = t <= last && t % 10 == 0;
    return sample;
  };
  stop_at_pause(c.stop_before_tick);

  run("c-1", "stopped by hand");

  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), c.billed_secs.size());
  const auto block_secs = static_cast<std::int64_t>(std::max<std::uint64_t>(c.interval_secs, 30));
  for (std::size_t i = 0; i < queued.size(); ++i) {
    SCOPED_TRACE(i);
    const SystemTime start = at(seconds(block_secs * static_cast<std::int64_t>(i)), 599ns);
    EXPECT_EQ(queued[i].started_at, rfc3339_utc(start));
    EXPECT_EQ(queued[i].ended_at,
              rfc3339_utc(start + seconds(static_cast<std::int64_t>(c.billed_secs[i]))));
    EXPECT_EQ(queued[i].minutes, whole_minutes(c.billed_secs[i]));
    EXPECT_EQ(queued[i].contract_id, "c-1");
    EXPECT_EQ(queued[i].memo, "stopped by hand");
    EXPECT_EQ(queued[i].source, "tracker");
    EXPECT_EQ(queued[i].png, kPng);
  }
  if (!queued.empty()) {
    EXPECT_EQ(queued.back().keystrokes, c.keystrokes);
    EXPECT_EQ(queued.back().mouse_clicks, c.mouse_clicks);
    EXPECT_EQ(queued.back().activity_pct, c.activity_pct);
  }
  EXPECT_EQ(status().current_activity_pct, static_cast<std::uint64_t>(c.activity_pct));
  EXPECT_EQ(desk.shot_ticks, c.shot_ticks);
  EXPECT_EQ(status().last_sync_error, c.note);
  EXPECT_EQ(desk.ticks, c.stop_before_tick - 1) << "the second cut short is no tick";
  EXPECT_EQ(state->seconds_counter.load(), c.seconds_shown);
  EXPECT_TRUE(state->session_finished.load());
  EXPECT_FALSE(state->session.get().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StopAtThePauseTest,
    ::testing::Values(
        StopCase{"ActiveUpToTheStop", 600, 45, 46, {45}, 22, 4, 100, {45}, "", 45},
        StopCase{"IdleBeforeTheStopIsNotBilled", 600, 20, 46, {20}, 10, 2, 43, {45}, "", 20},
        StopCase{"AfterTheFirstTick", 600, 45, 2, {1}, 0, 0, 0, {1}, "", 1},
        StopCase{"BeforeTheFirstTick", 600, 45, 1, {}, 0, 0, 0, {}, "", 0},
        StopCase{
            "NoBillableSecondInTheStoppedBlock", 30, 1, 46, {1}, 0, 0, 0, {30}, kIdleBlockNote, 1}),
    [](const auto& info) { return info.param.name; });

// A stop that comes while a screenshot is being taken: during the block's own screenshot
// (due at `shot_tick`), or during the one taken when a block stopped at the pause before tick
// `stop_before_tick` closes.
struct CaptureStopCase {
  const char* name;
  std::uint64_t shot_tick;
  std::uint64_t stop_before_tick;  // 0: no stop at a pause
  std::uint64_t ticks;
};

class CaptureStopTest : public TrackingSessionTest,
                        public ::testing::WithParamInterface<CaptureStopCase> {};

TEST_P(CaptureStopTest, RecordsTheBlockOnce) {
  const CaptureStopCase& c = GetParam();
  settings.capture_screenshots = true;
  const std::chrono::nanoseconds nanos(static_cast<std::int64_t>(c.shot_tick) - 1);
  desk.now = at(0s, nanos);
  if (c.stop_before_tick > 0) stop_at_pause(c.stop_before_tick);
  desk.shot = [this]() -> Result<std::vector<std::uint8_t>> {
    signal_stop(*state);
    return kPng;
  };

  run();

  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued[0].ended_at,
            rfc3339_utc(at(seconds(static_cast<std::int64_t>(c.ticks)), nanos)));
  EXPECT_EQ(queued[0].png, kPng);
  EXPECT_EQ(desk.shot_ticks, std::vector<std::uint64_t>{c.ticks});
  EXPECT_EQ(desk.ticks, c.ticks);
  EXPECT_TRUE(state->session_finished.load());
}

INSTANTIATE_TEST_SUITE_P(Captures, CaptureStopTest,
                         ::testing::Values(CaptureStopCase{"DuringTheBlocksScreenshot", 10, 0, 10},
                                           CaptureStopCase{"DuringTheScreenshotAtTheStop", 600, 46,
                                                           45}),
                         [](const auto& info) { return info.param.name; });

// The end of the process, 45 seconds into a block, while the session runs on its own thread.
struct ExitCase {
  const char* name;
  std::uint64_t shot_tick;  // the block's screenshot second
  bool shot_hangs;          // the capture does not return until the test lets it
  bool stopped_first;       // Stop was pressed just before the end
  std::chrono::milliseconds longest_wait;
  std::uint64_t billed_secs;
  bool screenshot;
};

class ExitTest : public TrackingSessionTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitTest, TheBlockInProgressIsQueuedOnce) {
  const ExitCase& c = GetParam();
  settings.capture_screenshots = true;
  desk.now = at(0s, std::chrono::nanoseconds(static_cast<std::int64_t>(c.shot_tick) - 1));
  WakeSignal settled;  // at its pause after 45 ticks, or in its capture
  WakeSignal release_capture;
  // After 45 ticks the session rests at its pause until it is woken, as the real one does.
  desk.before_pause = [&](std::uint64_t next) {
    if (next <= 45) return;
    settled.wake();
    desk.wake->sleep_for(60s);
  };
  desk.shot = [&]() -> Result<std::vector<std::uint8_t>> {
    settled.wake();
    if (c.shot_hangs) release_capture.sleep_for(60s);
    return kPng;
  };
  state->current_settings.set(settings);
  start_session("c-1", desk.wake);
  state->running_sessions.started(session);
  std::thread task([&] { tracking_loop(state, stop, session, "c-1", "end of day", desk.peers()); });
  ASSERT_TRUE(settled.sleep_for(60s));

  if (c.stopped_first) signal_stop(*state);
  record_sessions_before_exit(*state, c.longest_wait);

  const auto check_queued = [&] {
    const std::vector<PendingInterval> queued = rows();
    ASSERT_EQ(queued.size(), 1U);
    EXPECT_EQ(queued[0].contract_id, "c-1");
    EXPECT_EQ(queued[0].memo, "end of day");
    EXPECT_EQ(queued[0].started_at, rfc3339_utc(desk.now - seconds(desk.ticks)));
    EXPECT_EQ(queued[0].ended_at, rfc3339_utc(desk.now - seconds(desk.ticks) +
                                              seconds(static_cast<std::int64_t>(c.billed_secs))));
    EXPECT_EQ(queued[0].worked_on, "2026-03-02");
    EXPECT_EQ(queued[0].png.empty(), !c.screenshot);
  };
  check_queued();
  // A capture that comes back after the end finds its block recorded already.
  release_capture.wake();
  task.join();
  check_queued();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ExitTest,
    ::testing::Values(
        // The usual end: the session rests at its pause, closes its block and takes the
        // screenshot the block had not had yet.
        ExitCase{"AtThePause", 600, false, false, 4000ms, 45, true},
        ExitCase{"RightAfterStop", 600, false, true, 4000ms, 45, true},
        // The end waits no longer than it may; the block goes without its screenshot.
        ExitCase{"ClosingCaptureNeverReturns", 600, true, false, 200ms, 45, false},
        ExitCase{"StoppedAndClosingCaptureNeverReturns", 600, true, true, 200ms, 45, false},
        ExitCase{"BlocksOwnCaptureNeverReturns", 10, true, false, 200ms, 10, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(TrackingSessionTest, TheEndOfTheProcessWaitsForASlowClosingCaptureAfterStop) {
  settings.capture_screenshots = true;
  desk.now = at(0s, 599ns);  // screenshot second 600
  WakeSignal closing;
  desk.before_pause = [&](std::uint64_t next) {
    if (next == 46) signal_stop(*state);
  };
  desk.shot = [&]() -> Result<std::vector<std::uint8_t>> {
    closing.wake();
    std::this_thread::sleep_for(300ms);  // a large screen
    return kPng;
  };
  state->current_settings.set(settings);
  start_session("c-1", desk.wake);
  state->running_sessions.started(session);
  std::thread task([&] { tracking_loop(state, stop, session, "c-1", "memo", desk.peers()); });
  ASSERT_TRUE(closing.sleep_for(60s));

  record_sessions_before_exit(*state, 4000ms);

  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued[0].png, kPng);
  EXPECT_EQ(queued[0].minutes, 1);
  task.join();
  EXPECT_EQ(rows().size(), 1U);
}

// A connection of another program to the queue's file, as a second copy of the program or the
// sqlite3 shell would hold.
class OtherConnection {
 public:
  explicit OtherConnection(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    db_.reset(raw);
    EXPECT_EQ(opened, SQLITE_OK);
  }

  void exec(const char* sql) {
    EXPECT_EQ(sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db_.get());
  }

  // The number of queued rows, or nothing when the file cannot be read at once: a write holds it,
  // or waits for it.
  std::optional<std::int64_t> rows_now() {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), "SELECT count(*) FROM pending", -1, &raw, nullptr) !=
        SQLITE_OK) {
      return std::nullopt;
    }
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, sqlite3_finalize);
    if (sqlite3_step(raw) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(raw, 0);
  }

 private:
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db_{nullptr, sqlite3_close};
};

TEST_F(TrackingSessionTest, TheEndOfTheProcessWaitsForAWriteThatWaitsForTheFile) {
  const testing::TempDir dir;
  const std::filesystem::path file = dir / "queue.db";
  state =
      std::make_shared<AppState>(dir.path(), session_settings(), open_queue(file.string()).value());
  WakeSignal settled;
  desk.before_pause = [&](std::uint64_t next) {
    if (next <= 45) return;
    settled.wake();
    desk.wake->sleep_for(60s);
  };
  state->current_settings.set(settings);
  start_session("c-1", desk.wake);
  state->running_sessions.started(session);
  std::thread task([&] { tracking_loop(state, stop, session, "c-1", "end of day", desk.peers()); });
  ASSERT_TRUE(settled.sleep_for(60s));

  // Another program holds the file longer than the end once waited for a write, but not as long
  // as the write waits for it.
  constexpr auto kHeld = 3s;
  static_assert(kHeld < kQueueBusyTimeout);
  OtherConnection holder(file);
  holder.exec("BEGIN EXCLUSIVE");
  std::thread release([&] {
    std::this_thread::sleep_for(kHeld);
    holder.exec("COMMIT");
  });

  record_sessions_before_exit(*state, 200ms);

  // The process ends here: the block must be in the file by now.
  OtherConnection reader(file);
  EXPECT_EQ(reader.rows_now(), 1) << "the end did not wait for the write";
  release.join();
  task.join();
  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued[0].memo, "end of day");
  EXPECT_EQ(queued[0].minutes, 1);
}

TEST_F(TrackingSessionTest, TheEndOfTheProcessWithoutSessionRecordsNothing) {
  record_sessions_before_exit(*state, 4000ms);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(state->session_finished.load());
}

TEST_F(TrackingSessionTest, StartStopAndStartAgainAtOnceKeepsTheFirstBlockOnItsOwnContract) {
  settings.capture_screenshots = true;
  desk.now = at(0s, 599ns);  // screenshot second 600: taken when the stopped block closes
  desk.readable = false;     // the block's end would note that input could not be read
  state->tracker_status.update([](TrackerStatus& s) {
    s.current_activity_pct = 77;
    s.last_screenshot_at = "earlier";
  });
  std::shared_ptr<StopFlag> second_stop;
  desk.before_pause = [&](std::uint64_t next) {
    if (next != 46) return;
    signal_stop(*state);                                   // Stop
    start_session("c-2", std::make_shared<WakeSignal>());  // Start again
    second_stop = stop;
  };

  run("c-1", "first session");

  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued[0].contract_id, "c-1");
  EXPECT_EQ(queued[0].memo, "first session");
  EXPECT_EQ(queued[0].ended_at, rfc3339_utc(at(45s, 599ns)));
  EXPECT_EQ(queued[0].png, kPng);
  EXPECT_EQ(desk.ticks, 45U);

  EXPECT_EQ(state->seconds_counter.load(), 0U);
  EXPECT_FALSE(state->session_finished.load());
  EXPECT_EQ(state->pending_idle.get(), std::nullopt);
  const TrackerStatus fresh = status();
  EXPECT_EQ(fresh.contract_id, "c-2");
  EXPECT_EQ(fresh.last_sync_error, "");
  EXPECT_EQ(fresh.current_activity_pct, 77U);
  EXPECT_EQ(fresh.last_screenshot_at, "earlier");
  const std::optional<SessionHandle> running = state->session.get();
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->stop, second_stop);
  EXPECT_FALSE(second_stop->requested.load());
}

TEST_F(TrackingSessionTest, StopFoundBeforeTheFirstTickRecordsNothing) {
  state->current_settings.set(settings);
  start_session("c-1", desk.wake);
  stop->requested.store(true);  // set, but the pause not woken

  tracking_loop(state, stop, session, "c-1", "", desk.peers());

  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(desk.ticks, 0U);
}

TEST_F(TrackingSessionTest, IdleStopLeavesTheStretchForTheUser) {
  settings.idle_timeout_secs = 90;
  settings.capture_screenshots = true;
  desk.now = at(0s, 599ns);  // screenshot second 600: later than the idle stop
  desk.active = [](auto t) { return t == 1; };

  run("c-7", "design review");

  EXPECT_EQ(desk.ticks, 91U);
  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued[0].ended_at, rfc3339_utc(at(1s, 599ns)));
  EXPECT_EQ(queued[0].minutes, 1);
  EXPECT_EQ(queued[0].png, kPng) << "taken at the block's end";
  EXPECT_EQ(desk.shot_ticks, std::vector<std::uint64_t>{91});

  EXPECT_EQ(state->pending_idle.get(), (PendingIdle{.contract_id = "c-7",
                                                    .memo = "design review",
                                                    .started_at = rfc3339_utc(at(1s, 599ns)),
                                                    .ended_at = rfc3339_utc(at(91s, 599ns)),
                                                    .worked_on = "2026-03-02",
                                                    .minutes = 2}));
  const TrackerStatus after = status();
  EXPECT_TRUE(after.idle_stopped);
  EXPECT_EQ(after.idle_seconds, 0U);
  EXPECT_EQ(after.idle_pending_secs, 90U);
  EXPECT_EQ(after.last_sync_error,
            "Stopped after 1 min with no activity — keep or discard that idle time?");
  EXPECT_EQ(state->seconds_counter.load(), 1U);
  EXPECT_TRUE(state->session_finished.load());
  EXPECT_TRUE(state->session.get().has_value()) << "the handle stays until signal_stop";
}

TEST_F(TrackingSessionTest, IdleStretchAcrossBlocksIsLeftOutOfBillingAndPendingWhole) {
  settings.interval_secs = 10;     // blocks of 30 s
  settings.idle_timeout_secs = 0;  // idle limit of 60 s
  desk.active = [](auto t) { return t <= 20; };

  run();

  EXPECT_EQ(desk.ticks, 80U);
  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued[0].ended_at, rfc3339_utc(at(20s)));
  const std::optional<PendingIdle> idle = state->pending_idle.get();
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->started_at, rfc3339_utc(at(20s)));
  EXPECT_EQ(idle->ended_at, rfc3339_utc(at(80s)));
  EXPECT_EQ(idle->minutes, 1);
  EXPECT_EQ(status().idle_pending_secs, 60U);
  EXPECT_EQ(state->seconds_counter.load(), 20U);
}

TEST_F(TrackingSessionTest, FailedEnqueueIsNotedAndTheSessionGoesOn) {
  use_failing_queue();
  stop_at_pause(1201);

  run();

  EXPECT_EQ(desk.ticks, 1200U) << "both blocks ran";
  const std::string note = status().last_sync_error;
  EXPECT_TRUE(note.starts_with("enqueue: ") && note.size() > 9) << note;
  EXPECT_EQ(state->seconds_counter.load(), 1200U);
}

struct ShotSecondCase {
  std::int64_t nanos_at_block_start;
  std::uint64_t shot_tick;
};

class ShotSecondTest : public TrackingSessionTest,
                       public ::testing::WithParamInterface<ShotSecondCase> {};

TEST_P(ShotSecondTest, OneScreenshotAtTheChosenSecond) {
  const ShotSecondCase& c = GetParam();
  settings.capture_screenshots = true;
  settings.blur_screenshots = true;
  settings.screenshot_max_width = 960;
  const std::chrono::nanoseconds nanos(c.nanos_at_block_start);
  desk.now = at(0s, nanos);
  stop_at_pause(601);

  run();

  EXPECT_EQ(desk.shot_ticks, std::vector<std::uint64_t>{c.shot_tick});
  EXPECT_EQ(desk.shot_width, 960U);
  EXPECT_TRUE(desk.shot_blur);
  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued[0].png, kPng);
  EXPECT_EQ(status().last_screenshot_at,
            rfc3339_utc(at(seconds(static_cast<std::int64_t>(c.shot_tick)), nanos)));
}

INSTANTIATE_TEST_SUITE_P(Seconds, ShotSecondTest,
                         ::testing::Values(ShotSecondCase{0, 1}, ShotSecondCase{599, 600},
                                           ShotSecondCase{600, 1},
                                           ShotSecondCase{123'456'789, 190}));

TEST_F(TrackingSessionTest, BlockStoppedBeforeItsScreenshotSecondGetsOneAtItsEnd) {
  settings.capture_screenshots = true;
  desk.now = at(0s, 599ns);  // screenshot second 600
  stop_during_tick(45);

  run();

  EXPECT_EQ(desk.shot_ticks, std::vector<std::uint64_t>{45});
  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued[0].png, kPng);
}

TEST_F(TrackingSessionTest, FailedCaptureIsNotedAndTheIntervalGoesWithoutPng) {
  settings.capture_screenshots = true;
  desk.shot = [] { return Result<std::vector<std::uint8_t>>(fail("no monitor found")); };
  state->tracker_status.update([](TrackerStatus& s) { s.last_screenshot_at = "earlier"; });
  stop_at_pause(601);

  run();

  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_TRUE(queued[0].png.empty());
  EXPECT_EQ(status().last_sync_error, "screenshot: no monitor found");
  EXPECT_EQ(status().last_screenshot_at, "earlier");
}

TEST_F(TrackingSessionTest, CaptureThatThrowsAnythingIsNotedAndTrackingGoesOn) {
  const std::vector<std::function<void()>> crashes{
      [] { throw std::runtime_error("decoder blew up"); },
      [] { throw std::bad_alloc(); },
      [] { throw 42; },
  };
  settings.capture_screenshots = true;
  std::size_t attempt = 0;
  desk.shot = [&]() -> Result<std::vector<std::uint8_t>> {
    crashes.at(attempt++)();
    return kPng;
  };
  stop_at_pause(1801);

  run();

  EXPECT_EQ(desk.shot_ticks.size(), 3U);
  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), 3U);
  for (const PendingInterval& row : queued) EXPECT_TRUE(row.png.empty());
  EXPECT_EQ(status().last_sync_error, kCaptureCrashedNote);
}

class LateWriteTest : public TrackingSessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LateWriteTest, StoppedSessionBusyInCaptureLeavesTheNextSessionAlone) {
  const bool capture_succeeds = GetParam();
  settings.capture_screenshots = true;
  desk.now = at(0s, 9ns);  // screenshot at tick 10
  desk.active = [](auto t) { return t > 5; };
  state->tracker_status.update([](TrackerStatus& s) { s.last_screenshot_at = "earlier"; });
  std::shared_ptr<StopFlag> next_stop;
  // While the capture runs, the user starts another session.
  desk.shot = [&]() -> Result<std::vector<std::uint8_t>> {
    start_session("c-2", std::make_shared<WakeSignal>());
    next_stop = stop;
    if (capture_succeeds) return kPng;
    return fail("timed out waiting for the portal (permission dialog unanswered?)");
  };

  run();

  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), 1U) << "the stopped session's block is still its own to record";
  EXPECT_EQ(queued[0].contract_id, "c-1");
  EXPECT_EQ(queued[0].ended_at, rfc3339_utc(at(10s, 9ns)));
  EXPECT_EQ(queued[0].png.empty(), !capture_succeeds);

  EXPECT_EQ(desk.ticks, 10U);
  EXPECT_EQ(state->seconds_counter.load(), 0U);
  EXPECT_FALSE(state->session_finished.load());
  const TrackerStatus fresh = status();
  EXPECT_EQ(fresh.contract_id, "c-2");
  EXPECT_EQ(fresh.last_sync_error, "");
  EXPECT_EQ(fresh.last_screenshot_at, "earlier");
  EXPECT_EQ(fresh.current_activity_pct, 0U);
  EXPECT_EQ(fresh.idle_seconds, 0U);
  const std::optional<SessionHandle> running = state->session.get();
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->stop, next_stop);
  EXPECT_FALSE(next_stop->requested.load());
}

INSTANTIATE_TEST_SUITE_P(CaptureOutcome, LateWriteTest, ::testing::Bool());

// How a session busy inside its last tick is told to end: stopped alone, or stopped by the start
// of a newer session.
enum class LastTickEnd { Stopped, Superseded };

class LastBlockTest : public TrackingSessionTest,
                      public ::testing::WithParamInterface<LastTickEnd> {
 protected:
  void end_during_tick(std::uint64_t tick) {
    if (superseded()) {
      supersede_during_tick(tick);
    } else {
      stop_during_tick(tick);
    }
  }
  bool superseded() const { return GetParam() == LastTickEnd::Superseded; }
};

TEST_P(LastBlockTest, ActivityScreenshotAndClockAreWrittenUnlessANewerSessionBegan) {
  settings.capture_screenshots = true;
  desk.now = at(0s, 599ns);  // screenshot second 600: taken when the block closes
  desk.active = [](auto t) { return t <= 20; };
  state->tracker_status.update([](TrackerStatus& s) {
    s.current_activity_pct = 77;
    s.last_screenshot_at = "earlier";
  });
  end_during_tick(45);

  run();

  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), 1U) << "the block is the stopped session's own either way";
  EXPECT_EQ(queued[0].ended_at, rfc3339_utc(at(20s, 599ns)));
  EXPECT_EQ(queued[0].png, kPng);
  const TrackerStatus after = status();
  if (superseded()) {
    EXPECT_EQ(after.contract_id, "c-2");
    EXPECT_EQ(after.current_activity_pct, 77U);
    EXPECT_EQ(after.last_screenshot_at, "earlier");
    EXPECT_EQ(state->seconds_counter.load(), 0U);
    EXPECT_FALSE(state->session_finished.load());
  } else {
    EXPECT_EQ(after.current_activity_pct, 43U);  // 19 active of 44 compared readings
    EXPECT_EQ(after.last_screenshot_at, rfc3339_utc(at(45s, 599ns)));
    EXPECT_EQ(state->seconds_counter.load(), 20U) << "lowered to the billed seconds";
    EXPECT_TRUE(state->session_finished.load());
  }
}

TEST_P(LastBlockTest, AFailedEnqueueIsNotedUnlessANewerSessionBegan) {
  use_failing_queue();
  end_during_tick(45);

  run();

  const std::string note = status().last_sync_error;
  if (superseded()) {
    EXPECT_EQ(note, "");
  } else {
    EXPECT_TRUE(note.starts_with("enqueue: ") && note.size() > 9) << note;
  }
}

TEST_P(LastBlockTest, AnIdleStopInTheSameTickLeavesTheStretchUnlessANewerSessionBegan) {
  settings.idle_timeout_secs = 0;  // idle limit of 60 s
  desk.active = [](auto t) { return t == 1; };
  end_during_tick(61);

  run("c-1", "late idle");

  EXPECT_EQ(desk.ticks, 61U);
  const TrackerStatus after = status();
  if (superseded()) {
    EXPECT_EQ(state->pending_idle.get(), std::nullopt);
    EXPECT_FALSE(after.idle_stopped);
    EXPECT_EQ(after.idle_pending_secs, 0U);
    EXPECT_EQ(after.last_sync_error, "");
  } else {
    EXPECT_EQ(state->pending_idle.get(), (PendingIdle{.contract_id = "c-1",
                                                      .memo = "late idle",
                                                      .started_at = rfc3339_utc(at(1s)),
                                                      .ended_at = rfc3339_utc(at(61s)),
                                                      .worked_on = "2026-03-02",
                                                      .minutes = 1}));
    EXPECT_TRUE(after.idle_stopped);
    EXPECT_EQ(after.idle_pending_secs, 60U);
    EXPECT_EQ(after.last_sync_error,
              "Stopped after 1 min with no activity — keep or discard that idle time?");
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, LastBlockTest,
                         ::testing::Values(LastTickEnd::Stopped, LastTickEnd::Superseded),
                         [](const auto& info) {
                           return info.param == LastTickEnd::Stopped ? "Stopped" : "Superseded";
                         });

TEST_F(TrackingSessionTest, AnExceptionInATickIsNotedAndTrackingGoesOn) {
  desk.during_tick = [](std::uint64_t tick) {
    if (tick == 10) throw std::runtime_error("keymap query blew up");
  };
  stop_at_pause(601);

  run();

  EXPECT_EQ(desk.ticks, 600U);
  const std::vector<PendingInterval> queued = rows();
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued[0].ended_at, rfc3339_utc(at(600s)));
  EXPECT_EQ(state->seconds_counter.load(), 600U);
  EXPECT_EQ(status().last_sync_error, "tracking: keymap query blew up");
}

TEST(SignalStop, WithoutSessionStillMarksFinished) {
  AppState state("/nonexistent", session_settings(), open_queue(":memory:").value());
  signal_stop(state);
  EXPECT_TRUE(state.session_finished.load());
  EXPECT_FALSE(state.session.get().has_value());
}

TEST(SignalStop, StopsFlagsWakesAndTakesTheHandle) {
  AppState state("/nonexistent", session_settings(), open_queue(":memory:").value());
  auto stop = std::make_shared<StopFlag>();
  auto task = std::make_shared<WakeSignal>();
  state.session.set(SessionHandle{stop, task});

  signal_stop(state);

  EXPECT_TRUE(stop->requested.load());
  EXPECT_TRUE(task->woken());
  EXPECT_FALSE(state.session.get().has_value());
  EXPECT_TRUE(state.session_finished.load());
  EXPECT_EQ(stop.use_count(), 1) << "the handle's references are released";
}

TEST(SignalStop, HandleWithoutTaskIsStopped) {
  AppState state("/nonexistent", session_settings(), open_queue(":memory:").value());
  auto stop = std::make_shared<StopFlag>();
  state.session.set(SessionHandle{stop, nullptr});
  signal_stop(state);
  EXPECT_TRUE(stop->requested.load());
  EXPECT_FALSE(state.session.get().has_value());
}

TEST(ManualTimeAllowed, OnlyAnExplicitNoRefuses) {
  AppState state("/nonexistent", session_settings(), open_queue(":memory:").value());
  state.manual_track_by_contract.set({{"yes", true}, {"no", false}, {"unknown", std::nullopt}});
  EXPECT_TRUE(manual_time_allowed(state, "yes"));
  EXPECT_FALSE(manual_time_allowed(state, "no"));
  EXPECT_TRUE(manual_time_allowed(state, "unknown"));
  EXPECT_TRUE(manual_time_allowed(state, "never listed"));
}

TEST(WholeMinutes, RoundsHalfAwayFromZeroAndIsAtLeastOne) {
  const std::vector<std::pair<std::uint64_t, std::int64_t>> cases{
      {0, 1}, {1, 1}, {29, 1}, {30, 1}, {89, 1}, {90, 2}, {600, 10}, {629, 10}, {630, 11}};
  for (const auto& [secs, minutes] : cases) EXPECT_EQ(whole_minutes(secs), minutes) << secs;
}

TEST(ActivityPercent, RoundsHalfAwayFromZero) {
  struct Case {
    std::uint32_t active, sampled;
    std::uint64_t percent;
  };
  for (const Case& c : {Case{1, 3, 33}, Case{2, 3, 67}, Case{0, 0, 0}, Case{1, 8, 13},
                        Case{1, 200, 1}, Case{0, 599, 0}, Case{599, 599, 100}}) {
    EXPECT_EQ(activity_percent(c.active, c.sampled), c.percent) << c.active << "/" << c.sampled;
  }
}

}  // namespace
}  // namespace tallyfern
