#include "tracker/tracking_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "common/task.h"
#include "common/uuid.h"
#include "queue/queue.h"

namespace tallyfern {

namespace {

using std::chrono::seconds;

// A pause that took longer than this was no ordinary second: the machine slept or the process
// was stopped; so was a step of the loop in which the machine slept longer than this. Far beyond
// any delay of a busy machine, and short enough that little of a sleep can pass for worked time.
constexpr std::chrono::seconds kLongestPause{10};

// How long the end of the process waits, after its own wait, for a block that a session is in
// the middle of writing: as long as the write can take. It takes milliseconds unless another
// program (a second copy, the sqlite3 shell) holds the file; then it may first wait for the
// queue's connection, busy with another task's statement that is waiting out the busy time-out,
// and then wait it out itself. A write held up longer fails anyway.
constexpr std::chrono::milliseconds kLongestWrite = 2 * kQueueBusyTimeout + std::chrono::seconds{1};

struct SessionParameters {
  std::uint64_t block_secs = 30;
  std::uint64_t idle_limit_secs = 60;
  std::uint32_t screenshot_max_width = 0;
  bool capture_screenshots = false;
  bool blur_screenshots = false;
  bool skip_idle = true;
};

// Read once per session: a settings change applies to the next session.
SessionParameters read_parameters(const AppState& state) {
  return state.current_settings.read([](const Settings& settings) {
    return SessionParameters{
        .block_secs = std::max<std::uint64_t>(settings.interval_secs, 30),
        .idle_limit_secs = std::max<std::uint64_t>(settings.idle_timeout_secs, 60),
        .screenshot_max_width = settings.screenshot_max_width,
        .capture_screenshots = settings.capture_screenshots,
        .blur_screenshots = settings.blur_screenshots,
        .skip_idle = settings.skip_idle,
    };
  });
}

// The writes one session makes to the shared state. A stopped session still closes its block
// and reports how it went, but by then `start_tracking` may have begun the next session (the
// block's end can take a while: a screenshot is taken there when the block had none yet): the
// counter, status fields, notes and idle stretch then belong to that one, so they are written
// only while no newer session has begun. Its queued interval is its own and always goes in.
//
// The session number is tested under the lock that orders the write against the next session's
// reset, so no late write can slip in between the test and the write: `begin_session` advances
// the number under the session lock and resets the fields only after that. Guarded fields are
// tested under their own lock; the two atomics under the session lock.
class SessionWrites {
 public:
  SessionWrites(AppState& state, std::optional<std::uint64_t> session)
      : state_(state), session_(session) {}

  template <typename Fn>
  void status(Fn&& fn) {
    state_.tracker_status.update([&](TrackerStatus& status) {
      if (live()) fn(status);
    });
  }

  void note(std::string text) {
    status([&](TrackerStatus& status) { status.last_sync_error = std::move(text); });
  }

  void add_second() {
    while_live([this] { state_.seconds_counter.fetch_add(1); });
  }

  // Only this session's task changes the counter while it runs, so read-then-store is safe.
  void lower_seconds(std::uint64_t unbilled) {
    while_live([&] {
      const std::uint64_t shown = state_.seconds_counter.load();
      state_.seconds_counter.store(shown > unbilled ? shown - unbilled : 0);
    });
  }

  void leave_pending_idle(PendingIdle idle) {
    state_.pending_idle.update([&](std::optional<PendingIdle>& pending) {
      if (live()) pending = std::move(idle);
    });
  }

  void finish() {
    while_live([this] { state_.session_finished.store(true); });
  }

 private:
  bool live() const { return !session_ || state_.session_number.load() == *session_; }

  template <typename Fn>
  void while_live(Fn&& fn) {
    state_.session.update([&](std::optional<SessionHandle>&) {
      if (live()) fn();
    });
  }

  AppState& state_;
  const std::optional<std::uint64_t> session_;
};

// The two clocks a sleep is measured on, read together.
struct ClockReading {
  std::chrono::nanoseconds since_boot{0};
  std::chrono::nanoseconds awake{0};  // the monotonic clock: stands still while the machine sleeps

  // How long the machine has slept since it started.
  std::chrono::nanoseconds asleep() const { return since_boot - awake; }
};

struct Block {
  std::string client_id;  // of the interval it records
  SystemTime start;
  bool input_tracking = true;
  bool idle_detection = true;
  std::uint64_t elapsed_secs = 0;
  std::uint64_t trailing_idle_secs = 0;
  std::uint64_t unread_secs = 0;  // ticks whose reading failed
  std::uint64_t shot_second = 0;  // 0: no screenshot in this session
  bool shot_taken = false;
  std::vector<std::uint8_t> png;
  bool idle_stop = false;
};

class TrackingSession {
 public:
  TrackingSession(std::shared_ptr<AppState> state, std::shared_ptr<StopFlag> stop,
                  std::uint64_t session, std::string contract_id, std::string memo,
                  SessionPeers peers)
      : state_(std::move(state)),
        stop_(std::move(stop)),
        session_(session),
        contract_id_(std::move(contract_id)),
        memo_(std::move(memo)),
        peers_(peers),
        writes_(*state_, session_),
        params_(read_parameters(*state_)) {}

  // The clocks are read once here and compared after every step from then on, so no stretch of
  // the session escapes the comparison: not a pause, a tick's work, a screenshot or a block's end.
  void run() {
    last_check_ = read_clocks();
    while (true) {
      Block block = start_block();
      BlockEnd end = run_ticks(block);
      // Within the ticks the clocks are compared after each pause, which covers the tick before
      // it too. The block's last tick (its reading, its screenshot) has no pause after it and is
      // compared here, before its outcome counts: a sleep in the tick that fills the block or
      // reaches the idle limit is a sleep like any other.
      if (slept_since_last_check()) end = BlockEnd::Slept;
      if (block.elapsed_secs > 0) {
        // A screenshot taken on waking would show the screen after the sleep, not the block's.
        step([&] { close_block(block, /*may_take_screenshot=*/end != BlockEnd::Slept); });
      } else {
        state_->running_sessions.drop_block(session_);
      }
      // So may the block's closing work (a screenshot taken then, the write): an idle stop
      // dated after it would count the idle run across the sleep.
      if (slept_since_last_check()) end = BlockEnd::Slept;
      if (end == BlockEnd::Slept) end_idle_run();
      if (end == BlockEnd::IdleStop) {
        step([&] { leave_idle_stretch(); });
        break;
      }
      if (end == BlockEnd::Stopped || stopping()) break;
    }
    writes_.finish();
  }

 private:
  enum class BlockEnd {
    Full,      // its seconds are done
    IdleStop,  // the idle limit was reached
    Stopped,   // the session is stopping
    Slept,     // the machine slept (or the process stood still) since the last tick, or in it
  };

  // A pause woken early means the same as the flag: `signal_stop` sets the one and wakes the
  // other.
  bool stopping() const { return pause_woken_ || stop_->requested.load(); }

  // Runs one piece of the session's work. Whatever escapes it becomes a note, and the session
  // goes on with its next tick or block rather than ending the process.
  template <typename Fn>
  void step(Fn&& work) {
    if (auto failure = run_task_step(std::forward<Fn>(work))) {
      writes_.note(fmt::format("tracking: {}", *failure));
    }
  }

  Block start_block() {
    Block block;
    block.client_id = new_uuid_v4();
    block.start = peers_.clock.now_utc();
    block.input_tracking = !peers_.sampler.is_wayland();
    block.idle_detection = params_.skip_idle && block.input_tracking;
    if (params_.capture_screenshots) {
      // A second that differs from block to block, so the screenshot cannot be anticipated.
      const SystemTime now = peers_.clock.now_utc();
      const auto nanos =
          static_cast<std::uint64_t>((now - std::chrono::floor<seconds>(now)).count());
      block.shot_second = nanos % params_.block_secs + 1;
    }
    state_->running_sessions.begin_block(session_, BlockSoFar{.client_id = block.client_id,
                                                              .contract_id = contract_id_,
                                                              .memo = memo_,
                                                              .start = block.start});
    return block;
  }

  // Ticks until the block is full, the idle limit is reached, the session is stopped or the
  // machine has slept. A stop wakes the pause early; the second cut short is no tick, and the
  // block so far is closed like any other. After a sleep the block so far is closed as of its
  // last tick: its end is computed from its ticks, so the time worked after waking must go into
  // a block of its own, which starts on waking, rather than be billed inside the sleep.
  BlockEnd run_ticks(Block& block) {
    while (block.elapsed_secs < params_.block_secs) {
      if (stopping()) return BlockEnd::Stopped;
      const std::chrono::nanoseconds pause_began = peers_.clock.since_boot();
      if (!peers_.pause.pause_one_second()) {
        pause_woken_ = true;
        return BlockEnd::Stopped;
      }
      if (stood_still(pause_began)) return BlockEnd::Slept;
      step([&] { tick(block); });
      if (block.idle_stop) return BlockEnd::IdleStop;
    }
    return BlockEnd::Full;
  }

  // Whether the session stood still since the last check: the machine slept anywhere in the
  // step (in the pause, in a tick's work or in a screenshot), or the pause alone took far longer
  // than a second, which a stopped process shows as well. Both clocks run on while a process is
  // stopped.
  bool stood_still(std::chrono::nanoseconds pause_began) {
    const bool slept = slept_since_last_check();
    return slept || last_check_.since_boot - pause_began > kLongestPause;
  }

  // Whether the machine slept since the last check: the growth of the boot-time clock over the
  // monotonic one. The check moves on to now.
  bool slept_since_last_check() {
    const ClockReading now = read_clocks();
    const std::chrono::nanoseconds asleep = now.asleep() - last_check_.asleep();
    last_check_ = now;
    return asleep > kLongestPause;
  }

  ClockReading read_clocks() {
    return ClockReading{.since_boot = peers_.clock.since_boot(),
                        .awake = peers_.clock.awake_since_boot()};
  }

  // After a sleep, idleness counts from the wake: an idle stretch must never be dated inside the
  // sleep. The seconds counted before it stay with the block it closed.
  void end_idle_run() {
    idle_run_secs_ = 0;
    writes_.status([](TrackerStatus& status) { status.idle_seconds = 0; });
  }

  // One second of the block. It is counted before anything else, so a tick that fails halfway
  // still moves the block towards its end.
  void tick(Block& block) {
    block.elapsed_secs += 1;
    writes_.add_second();
    const bool active = read_activity(block);

    if (block.idle_detection) {
      if (active) {
        idle_run_secs_ = 0;
        block.trailing_idle_secs = 0;
      } else {
        idle_run_secs_ += 1;
        block.trailing_idle_secs += 1;
      }
      writes_.status([&](TrackerStatus& status) { status.idle_seconds = idle_run_secs_; });
    } else {
      writes_.status([](TrackerStatus& status) { status.idle_seconds = 0; });
    }
    state_->running_sessions.count(session_, billable_secs_of(block),
                                   activity_percent(counters_.active_secs, counters_.sampled_secs),
                                   counters_.keystrokes, counters_.mouse_clicks);
    if (block.idle_detection && idle_run_secs_ >= params_.idle_limit_secs) {
      block.idle_stop = true;  // the block ends now, without this second's screenshot check
      return;
    }

    if (params_.capture_screenshots && !block.shot_taken &&
        block.elapsed_secs >= block.shot_second) {
      block.shot_taken = true;
      block.png = take_screenshot();
    }
  }

  // A reading that fails (no X display) changes no counter and keeps the previous reading; it
  // counts as active, so the time is billed rather than silently dropped.
  bool read_activity(Block& block) {
    Result<InputSample> sample = peers_.sampler.sample();
    if (!sample) {
      block.unread_secs += 1;
      return true;
    }
    return count_sample(counters_, previous_sample_, std::move(*sample));
  }

  std::vector<std::uint8_t> take_screenshot() {
    return capture_screenshot_step(*state_, peers_.capture, peers_.clock,
                                   params_.screenshot_max_width, params_.blur_screenshots,
                                   session_);
  }

  // The block's seconds less the inactive ones at its end (with idle detection on).
  static std::uint64_t billable_secs_of(const Block& block) {
    return block.idle_detection
               ? block.elapsed_secs - std::min(block.trailing_idle_secs, block.elapsed_secs)
               : block.elapsed_secs;
  }

  // `may_take_screenshot`: whether a block that has no screenshot yet takes one now.
  void close_block(Block& block, bool may_take_screenshot) {
    const std::uint64_t activity_pct =
        activity_percent(counters_.active_secs, counters_.sampled_secs);
    const ActivityCounters counted = std::exchange(counters_, ActivityCounters{});
    writes_.status([&](TrackerStatus& status) { status.current_activity_pct = activity_pct; });

    const std::uint64_t billable_secs = billable_secs_of(block);

    if (params_.skip_idle && activity_pct == 0 && !block.input_tracking) {
      writes_.note(kWaylandNote);
    } else if (block.unread_secs > 0) {
      writes_.note(kInputUnreadableNote);
    }
    if (billable_secs < block.elapsed_secs) {
      writes_.lower_seconds(block.elapsed_secs - billable_secs);
    }
    if (billable_secs == 0) {
      state_->running_sessions.drop_block(session_);
      writes_.note(kIdleBlockNote);
      return;
    }

    std::vector<std::uint8_t> png;
    if (block.shot_taken) {
      png = std::move(block.png);
    } else if (params_.capture_screenshots && may_take_screenshot) {
      // The block ended (stop or idle stop) before its screenshot second.
      png = take_screenshot();
    }

    // The end of the process may have recorded the block while its screenshot was taken.
    if (!state_->running_sessions.claim_block(session_)) return;
    const PendingInterval interval = block_interval(
        BlockSoFar{
            .client_id = block.client_id,
            .contract_id = contract_id_,
            .memo = memo_,
            .start = block.start,
            .billable_secs = billable_secs,
            .activity_pct = activity_pct,
            .keystrokes = counted.keystrokes,
            .mouse_clicks = counted.mouse_clicks,
        },
        std::move(png));
    auto queued = state_->queue->enqueue_interval(interval);
    state_->running_sessions.block_written(session_);
    if (!queued) writes_.note(fmt::format("enqueue: {}", queued.error().message()));
  }

  void leave_idle_stretch() {
    const SystemTime now = peers_.clock.now_utc();
    const SystemTime start = now - seconds(static_cast<std::int64_t>(idle_run_secs_));
    writes_.leave_pending_idle(PendingIdle{
        .contract_id = contract_id_,
        .memo = memo_,
        .started_at = rfc3339_utc(start),
        .ended_at = rfc3339_utc(now),
        .worked_on = worked_on(start),
        .minutes = whole_minutes(idle_run_secs_),
    });
    writes_.status([&](TrackerStatus& status) {
      status.idle_stopped = true;
      status.idle_seconds = 0;
      status.idle_pending_secs = idle_run_secs_;
      status.last_sync_error =
          fmt::format("Stopped after {} min with no activity — keep or discard that idle time?",
                      params_.idle_limit_secs / 60);
    });
  }

  const std::shared_ptr<AppState> state_;
  const std::shared_ptr<StopFlag> stop_;
  const std::uint64_t session_;
  const std::string contract_id_;
  const std::string memo_;
  SessionPeers peers_;
  SessionWrites writes_;
  const SessionParameters params_;

  bool pause_woken_ = false;
  ClockReading last_check_;
  std::uint64_t idle_run_secs_ = 0;  // carried across blocks
  std::optional<InputSample> previous_sample_;
  ActivityCounters counters_;
};

}  // namespace

void tracking_loop(std::shared_ptr<AppState> state, std::shared_ptr<StopFlag> stop,
                   std::uint64_t session, std::string contract_id, std::string memo,
                   SessionPeers peers) {
  TrackingSession(state, std::move(stop), session, std::move(contract_id), std::move(memo), peers)
      .run();
  state->running_sessions.ended(session);
}

PendingInterval block_interval(const BlockSoFar& block, std::vector<std::uint8_t> png) {
  return PendingInterval{
      .client_id = block.client_id,
      .contract_id = block.contract_id,
      .started_at = rfc3339_utc(block.start),
      // Computed, not read from the clock: a long screenshot stretches the block in wall time
      // but bills only the seconds that were ticked.
      .ended_at =
          rfc3339_utc(block.start + seconds(static_cast<std::int64_t>(block.billable_secs))),
      .worked_on = worked_on(block.start),
      .minutes = whole_minutes(block.billable_secs),
      .memo = block.memo,
      .activity_pct = static_cast<std::int64_t>(block.activity_pct),
      .keystrokes = static_cast<std::int64_t>(block.keystrokes),
      .mouse_clicks = static_cast<std::int64_t>(block.mouse_clicks),
      .png = std::move(png),
      .screenshot_ref = std::nullopt,
      .source = kSourceTracker,
  };
}

void record_sessions_before_exit(AppState& state, std::chrono::milliseconds longest_wait) {
  signal_stop(state);
  const auto now = RunningSessions::Clock::now();
  const std::vector<BlockSoFar> held_up =
      state.running_sessions.wait_then_take(now + longest_wait, now + longest_wait + kLongestWrite);
  for (const BlockSoFar& block : held_up) {
    if (block.billable_secs == 0) continue;
    (void)state.queue->enqueue_interval(block_interval(block, {}));
  }
}

std::uint64_t begin_session(AppState& state, const std::string& contract_id) {
  const std::uint64_t session = state.session.update(
      [&](std::optional<SessionHandle>&) { return state.session_number.fetch_add(1) + 1; });
  state.seconds_counter.store(0);
  state.session_finished.store(false);
  state.tracker_status.update([&](TrackerStatus& record) {
    record.contract_id = contract_id;
    record.last_sync_error.clear();
    record.idle_stopped = false;
    record.idle_seconds = 0;
    record.idle_pending_secs = 0;
  });
  // An idle stretch nobody kept or discarded is discarded by the new session.
  state.pending_idle.set(std::nullopt);
  return session;
}

std::vector<std::uint8_t> capture_screenshot_step(AppState& state, ScreenCapture& capture,
                                                  SessionClock& clock, std::uint32_t max_width,
                                                  bool blur, std::optional<std::uint64_t> session) {
  SessionWrites writes(state, session);
  std::optional<Result<std::vector<std::uint8_t>>> shot;
  try {
    shot = capture.capture(max_width, blur);
  } catch (...) {
    // The capture runs foreign code (tools, D-Bus, image decoding); whatever escapes it must
    // not end the session.
  }
  if (!shot) {
    writes.note(kCaptureCrashedNote);
    return {};
  }
  if (!*shot) {
    writes.note(fmt::format("screenshot: {}", shot->error().message()));
    return {};
  }
  const std::string taken_at = rfc3339_utc(clock.now_utc());
  writes.status([&](TrackerStatus& status) { status.last_screenshot_at = taken_at; });
  return std::move(**shot);
}

void signal_stop(AppState& state) {
  state.session.update([](std::optional<SessionHandle>& session) {
    if (!session) return;
    // The flag first: a task woken from its pause must find it set.
    if (session->stop) session->stop->requested.store(true);
    if (session->task) session->task->wake();
    session.reset();
  });
  state.session_finished.store(true);
}

bool manual_time_allowed(const AppState& state, const std::string& contract_id) {
  return state.manual_track_by_contract.read(
      [&](const std::map<std::string, std::optional<bool>>& allowed) {
        const auto entry = allowed.find(contract_id);
        return entry == allowed.end() || entry->second.value_or(true);
      });
}

std::int64_t whole_minutes(std::uint64_t seconds) {
  return static_cast<std::int64_t>(std::max<std::uint64_t>((seconds + 30) / 60, 1));
}

std::uint64_t activity_percent(std::uint32_t active_secs, std::uint32_t sampled_secs) {
  if (sampled_secs == 0) return 0;
  const double percent =
      std::round(static_cast<double>(active_secs) / static_cast<double>(sampled_secs) * 100.0);
  return static_cast<std::uint64_t>(std::clamp(percent, 0.0, 100.0));
}

}  // namespace tallyfern
