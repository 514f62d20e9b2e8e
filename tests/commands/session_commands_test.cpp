// Pairing check, sign-out, session control and the status object.
#include "commands/session_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "commands_test_support.h"
#include "main/device_token.h"

namespace tallyfern::testing {
namespace {

using nlohmann::json;

// The exact text start_tracking answers when the contract's card_on_file_by_contract entry is
// false; tests compare it character for character, so a change to the command's wording must be
// made here as well.
constexpr const char* kNoPaymentMethod =
    "the buyer hasn't added a payment method yet — tracked time couldn't be billed, so tracking "
    "is off until they do";

// Builds the arguments start_tracking takes: the contract id under "contractId" plus a memo, which
// defaults to "memo" so tests that ignore it still send one.
json start_args(const std::string& contract_id, const std::string& memo = "memo") {
  return json{{"contractId", contract_id}, {"memo", memo}};
}

// A ten-minute manual row on contract c1 where only the client id varies, so rows with distinct
// ids can sit in the queue together and give status and sign-out a count to report or keep.
PendingInterval manual_row(const std::string& client_id) {
  return PendingInterval{.client_id = client_id,
                         .contract_id = "c1",
                         .started_at = "2026-01-01T00:00:00+00:00",
                         .ended_at = "2026-01-01T00:10:00+00:00",
                         .worked_on = "2026-01-01",
                         .minutes = 10,
                         .memo = "m",
                         .source = kSourceManual};
}

// All the setup used below (state_, install_client, value_of, error_of, queued) comes from
// CommandsTest.
class SessionCommands : public CommandsTest {};

// Two queued rows make "queued" 2 while every other field keeps its starting value, showing that
// the queue count reaches status even with no session ever started.
TEST_F(SessionCommands, StatusRightAfterStartUpIsEmptyExceptForWhatTheQueueHolds) {
  ASSERT_TRUE(state_->queue->enqueue_interval(manual_row("a")));
  ASSERT_TRUE(state_->queue->enqueue_interval(manual_row("b")));
  // The expected text is compared whole, so the key order is part of what is tested: reordering
  // the object's keys fails this test.
  EXPECT_EQ(value_of("status"),
            R"({"tracking":false,"contract_id":"","seconds_elapsed":0,"current_activity_pct":0,)"
            R"("last_screenshot_at":"","queued":2,"last_sync_error":"","last_synced_at":"",)"
            R"("idle_seconds":0,"idle_stopped":false,"idle_pending_secs":0,)"
            R"("pairing_expired":false,"pairing_expires_at":""})");
}

// Every field gets a distinct non-default value, so a field emitted under another key, or left
// out, shows as a mismatch.
TEST_F(SessionCommands, StatusReportsEveryFieldOfTheRecordUnderItsOwnKey) {
  const TrackerStatus record{.contract_id = "c9",
                             .current_activity_pct = 42,
                             .last_screenshot_at = "2026-03-01T10:00:00+00:00",
                             .last_sync_error = "Waiting to sync — blocked",
                             .last_synced_at = "2026-03-01T10:00:05.250+00:00",
                             .idle_seconds = 7,
                             .idle_stopped = true,
                             .idle_pending_secs = 90,
                             .pairing_expired = true,
                             .pairing_expires_at = "2026-04-01T00:00:00Z"};
  // The three arguments after the record supply tracking, seconds_elapsed and queued; 125 and 3
  // must appear under those keys while the record supplies all the rest.
  EXPECT_EQ(status_to_json(record, true, 125, 3).dump(),
            R"({"tracking":true,"contract_id":"c9","seconds_elapsed":125,)"
            R"("current_activity_pct":42,"last_screenshot_at":"2026-03-01T10:00:00+00:00",)"
            R"("queued":3,"last_sync_error":"Waiting to sync — blocked",)"
            R"("last_synced_at":"2026-03-01T10:00:05.250+00:00","idle_seconds":7,)"
            R"("idle_stopped":true,"idle_pending_secs":90,"pairing_expired":true,)"
            R"("pairing_expires_at":"2026-04-01T00:00:00Z"})");
}

// is_paired follows only the device token file in data_dir: an installed client with no file still
// answers false, and a file with the client cleared answers true.
TEST_F(SessionCommands, IsPairedReadsTheTokenFileAlone) {
  EXPECT_EQ(value_of("is_paired"), "false");
  install_client();
  EXPECT_EQ(value_of("is_paired"), "false") << "an installed client is not looked at";
  ASSERT_TRUE(write_device_token(state_->data_dir, "tok"));
  // Clearing the client after writing the token shows that the true answer comes from the file and
  // not from the client install_client left.
  set_api_client(*state_, nullptr);
  EXPECT_EQ(value_of("is_paired"), "true");
}

// With no client "not paired" wins even though c1 has no card; only after a client is installed
// does the payment refusal show, and neither refusal leaves a session behind.
TEST_F(SessionCommands, StartTrackingChecksPairingBeforeThePaymentMethod) {
  state_->card_on_file_by_contract.set({{"c1", false}});
  EXPECT_EQ(error_of("start_tracking", start_args("c1")), "not paired");
  install_client();
  EXPECT_EQ(error_of("start_tracking", start_args("c1")), kNoPaymentMethod);
  EXPECT_FALSE(state_->session.get().has_value());
}

// Status left by an earlier session (idle prompt, sync error, counters, activity) is seeded before
// the first start, so the test can show which fields a start resets and which it keeps.
TEST_F(SessionCommands, StartAndStopRunTheRealSessionTask) {
  install_client();
  state_->card_on_file_by_contract.set({{"c2", true}});
  state_->tracker_status.update([](TrackerStatus& record) {
    record.last_sync_error =
        "Stopped after 10 min with no activity — keep or discard that idle time?";
    record.idle_stopped = true;
    record.idle_seconds = 3;
    record.idle_pending_secs = 600;
    record.last_synced_at = "2026-01-01T00:00:00+00:00";
    record.current_activity_pct = 55;
  });
  // An unanswered idle stretch on another contract; a new start must drop it.
  state_->pending_idle.set(PendingIdle{.contract_id = "c0", .minutes = 10});
  // A nonzero counter and a raised finished flag, as an ended session would leave them, for the
  // new session to start over.
  state_->seconds_counter.store(77);
  state_->session_finished.store(true);

  // A contract never listed has no card entry and may be tracked; an empty memo is fine.
  ASSERT_EQ(value_of("start_tracking", start_args("c1", "")), "null");
  json status = json::parse(value_of("status"));
  EXPECT_EQ(status["tracking"], true);
  EXPECT_EQ(status["contract_id"], "c1");
  EXPECT_EQ(status["last_sync_error"], "");
  EXPECT_EQ(status["idle_stopped"], false);
  EXPECT_EQ(status["idle_seconds"], 0);
  EXPECT_EQ(status["idle_pending_secs"], 0);
  EXPECT_EQ(status["last_synced_at"], "2026-01-01T00:00:00+00:00") << "the sync task's field";
  EXPECT_EQ(status["current_activity_pct"], 55) << "kept until the new session's first block";
  EXPECT_FALSE(state_->pending_idle.get().has_value()) << "the unanswered idle stretch is dropped";
  // The first session's stop flag is kept so that, after the second start, the test can see that
  // this flag was raised and that the new session holds another one.
  const std::shared_ptr<StopFlag> first = state_->session.get()->stop;

  // A second start stops the first session and runs one for the new contract.
  ASSERT_EQ(value_of("start_tracking", start_args("c2")), "null");
  // The old session is stopped through its own flag; a shared flag would stop the new session with
  // it.
  EXPECT_TRUE(first->requested.load());
  EXPECT_NE(state_->session.get()->stop, first);
  EXPECT_EQ(json::parse(value_of("status"))["contract_id"], "c2");

  ASSERT_EQ(value_of("stop_tracking"), "null");
  EXPECT_EQ(json::parse(value_of("status"))["tracking"], false);
  EXPECT_FALSE(state_->session.get().has_value());
  // The queue is read only after this wait, so blocks written as the sessions end are counted.
  wait_until_state_released();
  // Each session was stopped moments after its start; a block that got a second in that time
  // is queued once, on its own contract.
  std::map<std::string, int> blocks;
  // Counts rows per contract; a contract whose session got no full second may be absent, but any
  // contract other than c1 or c2, or a second row on one, fails.
  for (const PendingInterval& row : queued()) ++blocks[row.contract_id];
  for (const auto& [contract_id, count] : blocks) {
    EXPECT_TRUE(contract_id == "c1" || contract_id == "c2") << contract_id;
    EXPECT_EQ(count, 1) << contract_id;
  }
}

// A start refused for the payment method must leave the running session alone: tracking stays true
// and the status still names c1, so the refusal comes before anything stops the old session.
TEST_F(SessionCommands, RefusedStartLeavesTheRunningSessionRunning) {
  install_client();
  ASSERT_EQ(value_of("start_tracking", start_args("c1")), "null");
  state_->card_on_file_by_contract.set({{"c2", false}});
  EXPECT_EQ(error_of("start_tracking", start_args("c2")), kNoPaymentMethod);
  EXPECT_EQ(json::parse(value_of("status"))["tracking"], true);
  EXPECT_EQ(state_->tracker_status.get().contract_id, "c1");
}

// A command that ends the running session, and whether `status` still reports tracking right
// after it (a new session runs then).
struct SessionEnd {
  // Suffix for the generated test name; it must be a valid identifier.
  const char* name;
  // The command sent while the first session runs.
  const char* command;
  json arguments;
  // True only for start_tracking, which replaces the session instead of ending tracking.
  bool tracking_after;
};

// Runs the same test once per way a session can end, on the SessionCommands fixture.
class SessionEnding : public SessionCommands, public ::testing::WithParamInterface<SessionEnd> {};

TEST_P(SessionEnding, QueuesTheBlockInProgressOnTheEndedSessionsContract) {
  const SessionEnd& c = GetParam();
  install_client();
  Settings settings = quiet_settings();
  settings.skip_idle = false;  // every second is billed, whatever the display shows
  state_->current_settings.set(settings);
  // The memo "first" marks the first session's rows so they can be told apart from rows of a
  // session the command itself starts.
  ASSERT_EQ(value_of("start_tracking", start_args("c1", "first")), "null");
  // Slow machines get plenty of time.
  for (int i = 0; i < 3000 && state_->seconds_counter.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(state_->seconds_counter.load(), 0U) << "the session never ticked";

  // Each command must answer null, not an error, whether it stops the session or replaces it.
  ASSERT_EQ(value_of(c.command, c.arguments), "null");
  EXPECT_EQ(json::parse(value_of("status"))["tracking"], c.tracking_after);
  signal_stop(*state_);  // ends a session that the command started
  // The queue is read only after the session tasks let go of the state, so the ended session's
  // block is already written.
  wait_until_state_released();

  std::vector<PendingInterval> first;
  // Only rows with memo "first" are kept, so a row the StartAnother case queues for c2 is ignored.
  for (PendingInterval& row : queued()) {
    if (row.memo == "first") first.push_back(std::move(row));
  }
  // Exactly one row: the block in progress is queued once, on c1, as tracker time; the test
  // expects 1 minute for a session that ran only seconds.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].contract_id, "c1");
  EXPECT_EQ(first[0].source, "tracker");
  EXPECT_EQ(first[0].minutes, 1);
}

// Each case's name field becomes the test-name suffix, giving for example a test ending in
// "/SignOut".
INSTANTIATE_TEST_SUITE_P(Commands, SessionEnding,
                         ::testing::Values(SessionEnd{"Stop", "stop_tracking", json::object(),
                                                      false},
                                           SessionEnd{"SignOut", "sign_out", json::object(), false},
                                           SessionEnd{"StartAnother", "start_tracking",
                                                      start_args("c2", "second"), true}),
                         [](const auto& info) { return info.param.name; });

// stop_tracking with no session answers null rather than an error, and session_finished reads true
// afterwards.
TEST_F(SessionCommands, StopWithoutASessionIsHarmless) {
  EXPECT_EQ(value_of("stop_tracking"), "null");
  EXPECT_TRUE(state_->session_finished.load());
}

// Sign-out must remove the token, the client and the session, yet keep the queued rows, the
// pairing_expired flag and manual_track_by_contract.
TEST_F(SessionCommands, SignOutForgetsTheSignInAndKeepsEverythingElse) {
  install_client();
  ASSERT_TRUE(write_device_token(state_->data_dir, "tok"));
  ASSERT_TRUE(state_->queue->enqueue_interval(manual_row("a")));
  state_->tracker_status.update([](TrackerStatus& record) { record.pairing_expired = true; });
  // A nonempty manual-track map whose size is checked after sign-out.
  state_->manual_track_by_contract.set({{"c1", false}});
  ASSERT_EQ(value_of("start_tracking", start_args("c1")), "null");

  EXPECT_EQ(value_of("sign_out"), "null");
  EXPECT_EQ(value_of("sign_out"), "null") << "a second sign-out finds nothing to remove";

  EXPECT_EQ(value_of("is_paired"), "false");
  EXPECT_EQ(current_api_client(*state_), nullptr);
  EXPECT_EQ(json::parse(value_of("status"))["tracking"], false);
  EXPECT_EQ(error_of("start_tracking", start_args("c1")), "not paired");
  // The one manual row queued above is still there after both sign-outs.
  EXPECT_EQ(state_->queue->count().value(), 1) << "queued time outlives the sign-in";
  EXPECT_TRUE(state_->tracker_status.get().pairing_expired);
  EXPECT_EQ(state_->manual_track_by_contract.get().size(), 1u);
}

TEST_F(SessionCommands, SignOutReportsATokenFileThatCannotBeRemoved) {
  install_client();
  // A directory in the token file's place cannot be unlinked, even by root.
  std::filesystem::create_directories(state_->data_dir / "device_token" / "inside");
  // The error is the system's text for the failed removal, passed through unchanged.
  EXPECT_EQ(error_of("sign_out"), "Is a directory");
  EXPECT_EQ(current_api_client(*state_), nullptr) << "the sign-in is forgotten all the same";
  // With the client gone, the next start is refused as not paired even though the token file could
  // not be removed.
  EXPECT_EQ(error_of("start_tracking", start_args("c1")), "not paired");
}

}  // namespace
}  // namespace tallyfern::testing
