#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/app_state.h"
#include "tracker/session_peers.h"

namespace tallyfern {

// The texts the session writes into the status line.
inline constexpr const char* kWaylandNote =
    "recorded — activity tracking is limited on Wayland; time is billed in full";
inline constexpr const char* kInputUnreadableNote =
    "recorded — keyboard and mouse activity could not be read (no X display); those seconds are "
    "billed in full";
inline constexpr const char* kIdleBlockNote = "idle — last block not recorded (no activity)";
inline constexpr const char* kCaptureCrashedNote =
    "screenshot capture crashed — skipped (tracking continues)";

// One tracking session from start to end: blocks of `interval_secs` (at least 30 s) sampled
// once a second, one screenshot per block, one queued interval per block with billable time,
// and an idle stop after `idle_timeout_secs` (at least 60 s) without activity. Returns when the
// session ends: after an idle stop, or after a stop (`stop` set, the pause woken early) has
// closed the block so far like any block end, recording it when it has billable seconds. An
// exception out of a tick or a block end becomes a "tracking: {}" note and the session goes on.
// A sleep of the machine, wherever it falls (in the pause, a tick's work or a screenshot), or a
// pause after which far more than a second has passed on the boot-time clock (the process was
// stopped) closes the block as of its last tick, without the screenshot it had not taken yet,
// and a new block starts on waking. The idle run ends there too: its seconds stay with the
// closed block, and idleness counts again from the wake. So a sleep in the tick that reaches the
// idle limit, or while its block closes, leaves no idle stop for the run it cut: the session
// goes on from the wake, and an idle stretch never runs across a sleep or is dated inside it.
//
// While the task runs, `AppState::running_sessions` holds its block so far, so that the end of
// the process can record it (`record_sessions_before_exit`); the task leaves it when it ends.
//
// `session` is the number `begin_session` gave this session. A stopped session still closes
// its block and writes its outcome (interval, counter, status fields, notes, idle stretch); only
// once a newer session has begun are its writes to the shared state dropped, since they would
// land on that session's state. Its queued interval is its own and always goes in.
void tracking_loop(std::shared_ptr<AppState> state, std::shared_ptr<StopFlag> stop,
                   std::uint64_t session, std::string contract_id, std::string memo,
                   SessionPeers peers);

// The interval that records `block`.
PendingInterval block_interval(const BlockSoFar& block, std::vector<std::uint8_t> png);

// What the end of the process does first: stops the running session as `signal_stop` does and
// waits, `longest_wait` at most, until every session has closed and recorded its block (a
// stopped one may still be taking its screenshot). A block whose session is held up past that
// (a capture that does not return) is recorded as it stands, without a screenshot. A block a
// session is already writing is waited for as long as the write can take, even while another
// program holds the queue's file, so the process never ends in the middle of it.
void record_sessions_before_exit(AppState& state, std::chrono::milliseconds longest_wait);

// Makes the shared state ready for a new session of `contract_id` and returns its number. The
// number is advanced before the counter, the finished flag, the session's status fields and the
// idle stretch are reset, so no late write of an earlier session lands after the reset.
std::uint64_t begin_session(AppState& state, const std::string& contract_id);

// Takes one screenshot for the session. Any failure, including an exception thrown out of the
// capture, becomes a status note and an empty result; tracking goes on either way.
// `session` ties the status writes to a session: once a newer one has begun they are skipped.
std::vector<std::uint8_t> capture_screenshot_step(
    AppState& state, ScreenCapture& capture, SessionClock& clock, std::uint32_t max_width,
    bool blur, std::optional<std::uint64_t> session = std::nullopt);

// Stops the running session, if any, without waiting for its task: sets its stop flag, wakes
// its pause and takes the session handle out. Marks the session finished in every case. The
// task then closes and records the block it had begun, and ends.
void signal_stop(AppState& state);

// False only when the contract is known to refuse manual time.
bool manual_time_allowed(const AppState& state, const std::string& contract_id);

// `round(value / 60)` with halves away from zero, but at least 1.
std::int64_t whole_minutes(std::uint64_t seconds);

// `active / sampled` as a percentage rounded half away from zero; 0 when nothing was sampled.
std::uint64_t activity_percent(std::uint32_t active_secs, std::uint32_t sampled_secs);

}  // namespace tallyfern
