// The queue's views and edits: recent screenshots, delete, manual time and idle answers.
#include "commands/queue_commands.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "commands_test_support.h"
#include "common/json_text.h"
#include "common/time_text.h"

namespace tallyfern::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Expected refusal for manual time on a contract flagged tracked-only. It is compared verbatim
// with the command's error text, so any change to that wording must be copied here.
constexpr const char* kTrackedOnly =
    "this engagement bills tracked time only — ask the buyer to allow manual time entry on the "
    "contract page";
// The keep_idle_time counterpart of the tracked-only refusal. Its wording differs and it ends with
// a full stop, so the two refusals cannot share one constant.
constexpr const char* kIdleTrackedOnly =
    "this engagement bills tracked time only — idle time can't be kept. Ask the buyer to allow "
    "manual time entry on the contract page.";

// Builds an exact UTC instant from a calendar day and an offset into it, so a test can place now
// at sub-second precision. For example, noon plus 500 ms lets a check see the milliseconds in the
// rendered timestamp.
SystemTime utc(std::chrono::sys_days day, std::chrono::nanoseconds time_of_day) {
  return SystemTime(day) + time_of_day;
}

// minutes is json rather than an integer so a case could send a value of any JSON type. The keys
// are the camelCase names the add_manual_time handler reads.
json manual_args(const std::string& contract_id, json minutes, const std::string& memo) {
  return json{{"contractId", contract_id}, {"minutes", std::move(minutes)}, {"memo", memo}};
}

// A ten-minute tracker block on c1 at 80% activity. An empty png gives a row without a screenshot,
// which the screenshot list must leave out. The client_id lets a test delete, bump or edit that
// one row later.
PendingInterval shot_row(const std::string& client_id, std::vector<std::uint8_t> png) {
  return PendingInterval{.client_id = client_id,
                         .contract_id = "c1",
                         .started_at = "2026-01-01T00:00:00+00:00",
                         .ended_at = "2026-01-01T00:10:00+00:00",
                         .worked_on = "2026-01-01",
                         .minutes = 10,
                         .memo = "m",
                         .activity_pct = 80,
                         .png = std::move(png),
                         .source = kSourceTracker};
}

// The stretch crosses UTC midnight, so worked_on (the start's day) differs from the end's day. A
// kept row must carry these stored times unchanged rather than recompute them from now.
PendingIdle idle_stretch(const std::string& memo) {
  return PendingIdle{.contract_id = "c1",
                     .memo = memo,
                     .started_at = "2026-02-03T23:59:00+00:00",
                     .ended_at = "2026-02-04T00:09:00+00:00",
                     .worked_on = "2026-02-03",
                     .minutes = 10};
}

// Makes every insert into the queue file fail with "disk is full" while it lives.
class RefusingInserts {
 public:
  // Opens its own connection to the queue file, so the trigger lives in the file and also fires
  // for the app's connection. RAISE(ABORT) makes each INSERT into pending fail with the given
  // text, which the commands hand on as their error.
  explicit RefusingInserts(const std::filesystem::path& db_path) {
    EXPECT_EQ(sqlite3_open(db_path.c_str(), &db_), SQLITE_OK);
    run("CREATE TRIGGER refuse_inserts BEFORE INSERT ON pending "
        "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  }
  // Dropping the trigger before closing lets later steps of the same test insert again. This runs
  // when the enclosing block ends.
  ~RefusingInserts() {
    run("DROP TRIGGER refuse_inserts");
    sqlite3_close(db_);
  }

 private:
  // Any message sqlite allocates is attached to a failed expectation and then freed. sqlite3_free
  // accepts nullptr, so the success path needs no branch.
  void run(const char* sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
  }
  sqlite3* db_ = nullptr;
};

// Fixture for the commands that read or edit the pending queue and the idle-stretch state held in
// AppState.
class QueueCommands : public CommandsTest {
 protected:
  // Recreates what the tracker leaves after stopping for idleness: a stored stretch, idle_stopped
  // set, and 600 pending seconds. Keep and discard read both the stretch and the count, so they
  // are set together.
  void leave_idle_stretch(const std::string& memo) {
    state_->pending_idle.set(idle_stretch(memo));
    state_->tracker_status.update([](TrackerStatus& record) {
      record.idle_stopped = true;
      record.idle_pending_secs = 600;
    });
  }
  // The count behind the open idle question; zero means the question has been answered.
  std::uint64_t idle_pending_secs() { return state_->tracker_status.get().idle_pending_secs; }
};

// The interval ends at the given now and starts the kept minutes before it. Minutes are clamped to
// 1..1440: 0, -5 and the int64 minimum become 1, while 1441 and 100000 become 1440.
TEST(ManualInterval, EndsNowAndStartsTheClampedMinutesBefore) {
  const SystemTime now = utc(std::chrono::sys_days{std::chrono::year{2026} / 3 / 10}, 12h + 500ms);
  struct Case {
    std::int64_t minutes;
    std::int64_t kept;
  };
  // The int64 minimum case requires the clamp to happen before the value is used in any
  // arithmetic, where negating or subtracting it would overflow.
  for (const Case c :
       {Case{0, 1}, Case{-5, 1}, Case{1, 1}, Case{90, 90}, Case{1440, 1440}, Case{1441, 1440},
        Case{100000, 1440}, Case{std::numeric_limits<std::int64_t>::min(), 1}}) {
    const PendingInterval interval = manual_interval("c1", c.minutes, "notes", now);
    EXPECT_EQ(interval.minutes, c.kept) << c.minutes;
    // The end keeps the 500 ms of now, written with three fractional digits. The start is checked
    // for each case against rfc3339_utc of now minus the kept minutes.
    EXPECT_EQ(interval.ended_at, "2026-03-10T12:00:00.500+00:00");
    EXPECT_EQ(interval.started_at, rfc3339_utc(now - std::chrono::minutes(c.kept))) << c.minutes;
  }
}

// Sixty minutes before half past midnight falls on the previous day, here across a month end.
// worked_on must therefore follow the start, not now.
TEST(ManualInterval, WorkedOnIsTheUtcDateOfTheStart) {
  const SystemTime half_past_midnight =
      utc(std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}, 30min);
  const PendingInterval interval = manual_interval("c1", 60, "notes", half_past_midnight);
  EXPECT_EQ(interval.started_at, "2026-02-28T23:30:00+00:00");
  EXPECT_EQ(interval.worked_on, "2026-02-28");
  EXPECT_EQ(interval.source, "manual");
  EXPECT_TRUE(interval.png.empty());
  // 36 characters is the hyphenated UUID text, and index 14 holds its version digit.
  EXPECT_EQ(interval.client_id.size(), 36u);
  EXPECT_EQ(interval.client_id[14], '4') << "a version-4 UUID";
}

// Each case resets pairing, then calls add_manual_time. The checks run as pairing, then a
// non-blank reason, then the manual-track flag, so a blank reason on a tracked-only contract
// reports the missing reason first.
TEST_F(QueueCommands, ManualTimeChecksRunInOrder) {
  // false marks a contract tracked-only. Both nullopt (flag unknown) and a contract absent from
  // the map allow manual time.
  state_->manual_track_by_contract.set({{"tracked-only", false}, {"unknown", std::nullopt}});
  struct Case {
    bool paired;
    json args;
    const char* error;  // nullptr: accepted
  };
  // The third memo holds ASCII and ideographic spaces only. Blankness is therefore judged after
  // trimming Unicode whitespace, not just ASCII.
  const Case cases[] = {
      {false, manual_args("c1", 30, ""), "not paired"},  // pairing before the reason
      {true, manual_args("c1", 30, ""), "a reason is required for manual time"},
      {true, manual_args("c1", 30, " \t\u3000 "), "a reason is required for manual time"},
      {true, manual_args("tracked-only", 30, ""), "a reason is required for manual time"},
      {true, manual_args("tracked-only", 30, "meeting"), kTrackedOnly},
      {true, manual_args("unknown", 30, "meeting"), nullptr},
      {true, manual_args("never-listed", 30, "meeting"), nullptr},
  };
  for (const Case& c : cases) {
    // Clears the previous case's client so an unpaired case really has none.
    set_api_client(*state_, nullptr);
    if (c.paired) install_client();
    RecordedReply reply = call("add_manual_time", c.args);
    if (c.error != nullptr) {
      EXPECT_EQ(reply.error, c.error) << c.args.dump();
    } else {
      EXPECT_TRUE(reply.ok) << c.args.dump() << ": " << reply.error;
    }
  }
  // Only the last two cases are accepted, so exactly two rows exist; every refused call must queue
  // nothing.
  EXPECT_EQ(state_->queue->count().value(), 2) << "only the accepted calls queued time";
}

// 1441 is clamped to 1440 in both the reply and the row. The memo is trimmed at both ends,
// including the newline. Activity is 0 because nothing measured it.
TEST_F(QueueCommands, ManualTimeQueuesATrimmedManualIntervalWithoutScreenshot) {
  install_client();
  ASSERT_EQ(value_of("add_manual_time", manual_args("c1", 1441, "  call with buyer \n")),
            R"({"minutes":1440})");
  std::vector<PendingInterval> rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].contract_id, "c1");
  EXPECT_EQ(rows[0].memo, "call with buyer");
  EXPECT_EQ(rows[0].minutes, 1440);
  EXPECT_EQ(rows[0].source, "manual");
  EXPECT_EQ(rows[0].activity_pct, 0);
  EXPECT_TRUE(rows[0].png.empty());
  // The date part of the start is its first ten RFC 3339 characters.
  EXPECT_EQ(rows[0].worked_on, rows[0].started_at.substr(0, 10));
  EXPECT_EQ(value_of("recent_screenshots"), "[]") << "manual time has no screenshot to show";
}

// The reply names the minutes queued, so the page confirms what was kept, not what was typed.
TEST_F(QueueCommands, ManualTimeRepliesTheMinutesQueued) {
  // Each sent/queued pair traces the clamp. The row is deleted after its checks so the next case
  // again finds exactly one.
  install_client();
  struct Case {
    std::int64_t sent;
    std::int64_t queued;
  };
  for (const Case c :
       {Case{0, 1}, Case{45, 45}, Case{1440, 1440}, Case{1441, 1440}, Case{5000, 1440}}) {
    EXPECT_EQ(value_of("add_manual_time", manual_args("c1", c.sent, "call")),
              R"({"minutes":)" + std::to_string(c.queued) + "}")
        << c.sent;
    std::vector<PendingInterval> rows = queued();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].minutes, c.queued) << c.sent;
    ASSERT_TRUE(state_->queue->delete_pending_row(rows[0].client_id));
  }
}

// A non-blank session memo is trimmed and gets " — idle time kept" appended. A blank or all-space
// memo is replaced by "Idle time (kept)". Answering clears the pending seconds but leaves
// idle_stopped set.
TEST_F(QueueCommands, KeepIdleTimeQueuesTheStretchWithAMarkedMemo) {
  struct Case {
    const char* session_memo;
    const char* kept_memo;
  };
  for (const Case c : {Case{" design ", "design — idle time kept"}, Case{"", "Idle time (kept)"},
                       Case{"   ", "Idle time (kept)"}}) {
    leave_idle_stretch(c.session_memo);
    // No pairing check: idle time can be kept while signed out.
    ASSERT_EQ(value_of("keep_idle_time"), "null");
    EXPECT_EQ(idle_pending_secs(), 0u);
    EXPECT_TRUE(state_->tracker_status.get().idle_stopped) << "only a new session clears it";
    std::vector<PendingInterval> rows = queued();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].memo, c.kept_memo);
    // Start, end, worked_on and minutes come from the stored stretch as they are. The row is
    // marked manual because no screenshot or activity goes with it.
    EXPECT_EQ(rows[0].started_at, "2026-02-03T23:59:00+00:00");
    EXPECT_EQ(rows[0].ended_at, "2026-02-04T00:09:00+00:00");
    EXPECT_EQ(rows[0].worked_on, "2026-02-03");
    EXPECT_EQ(rows[0].minutes, 10);
    EXPECT_EQ(rows[0].source, "manual");
    ASSERT_TRUE(state_->queue->delete_pending_row(rows[0].client_id));
  }
}

// The first answer consumes the stored stretch, so the second keep finds nothing. It still answers
// null and queues nothing more.
TEST_F(QueueCommands, KeepIdleTimeTwiceQueuesOnce) {
  leave_idle_stretch("work");
  EXPECT_EQ(value_of("keep_idle_time"), "null");
  EXPECT_EQ(value_of("keep_idle_time"), "null");
  EXPECT_EQ(state_->queue->count().value(), 1);
}

// On a tracked-only contract, keep refuses but still clears both the stretch and the pending
// count, so the question is not asked again and nothing is queued.
TEST_F(QueueCommands, KeepIdleTimeOnATrackedOnlyContractDropsTheStretch) {
  state_->manual_track_by_contract.set({{"c1", false}});
  leave_idle_stretch("work");
  EXPECT_EQ(error_of("keep_idle_time"), kIdleTrackedOnly);
  EXPECT_EQ(idle_pending_secs(), 0u);
  EXPECT_FALSE(state_->pending_idle.get().has_value());
  EXPECT_EQ(state_->queue->count().value(), 0);
}

// While inserts are refused, both commands report sqlite's message, and keep leaves the stretch
// and its 600 seconds in place. Once the trigger is gone, a second keep queues the stretch.
TEST_F(QueueCommands, FailedInsertsAreReportedAndLoseNothing) {
  install_client();
  leave_idle_stretch("work");
  {
    // The block bounds the trigger's life; leaving the block drops it.
    RefusingInserts refusing(dir_ / "queue.db");
    EXPECT_EQ(error_of("add_manual_time", manual_args("c1", 30, "meeting")), "disk is full");
    EXPECT_EQ(error_of("keep_idle_time"), "disk is full");
    EXPECT_EQ(idle_pending_secs(), 600u) << "the idle question stays open";
  }
  // The stretch is still there, so the user's second answer saves it.
  ASSERT_EQ(value_of("keep_idle_time"), "null");
  // The successful answer now clears the count that the refused one left at 600.
  EXPECT_EQ(idle_pending_secs(), 0u);
  std::vector<PendingInterval> rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].memo, "work — idle time kept");
}

// Discarding with nothing stored answers null. After a real discard, the stretch and count are
// gone, so a later keep queues nothing.
TEST_F(QueueCommands, DiscardIdleTimeDropsTheStretch) {
  EXPECT_EQ(value_of("discard_idle_time"), "null") << "nothing stored is fine";
  leave_idle_stretch("work");
  EXPECT_EQ(value_of("discard_idle_time"), "null");
  EXPECT_FALSE(state_->pending_idle.get().has_value());
  EXPECT_EQ(idle_pending_secs(), 0u);
  EXPECT_EQ(value_of("keep_idle_time"), "null");
  EXPECT_EQ(state_->queue->count().value(), 0);
}

TEST_F(QueueCommands, RecentScreenshotsAreTheSixNewestWithTheirImage) {
  // created_at has whole seconds; rows queued apart in time keep a defined order.
  ASSERT_TRUE(state_->queue->enqueue_interval(shot_row("manual", {})));
  EXPECT_EQ(value_of("recent_screenshots"), "[]");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(state_->queue->enqueue_interval(
        shot_row("shot-" + std::to_string(i), {0x89, 'P', 'N', static_cast<std::uint8_t>(i)})));
  }
  // Three screenshots are listed with keys in a fixed order, each carrying a base64 PNG data URL.
  // After seven more are queued, the list stops at six.
  const std::string reply = value_of("recent_screenshots");
  const json shots = json::parse(reply);
  ASSERT_EQ(shots.size(), 3u);
  std::vector<std::string> keys;
  // ordered_json keeps keys in the order the reply wrote them, which plain json, with its sorted
  // keys, would lose.
  const nlohmann::ordered_json in_order = nlohmann::ordered_json::parse(reply);
  for (const auto& [key, value] : in_order[0].items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys,
            (std::vector<std::string>{"client_id", "started_at", "activity_pct", "data_url"}));
  std::set<std::string> urls;
  // The URLs are gathered into a set, so the check does not depend on which shot is listed first.
  for (const json& shot : shots) urls.insert(shot["data_url"].get<std::string>());
  EXPECT_TRUE(urls.count("data:image/png;base64,iVBOAA==")) << shots.dump();
  EXPECT_EQ(shots[0]["activity_pct"], 80);

  for (int i = 3; i < 10; ++i) {
    ASSERT_TRUE(state_->queue->enqueue_interval(shot_row("shot-" + std::to_string(i), {1})));
  }
  // Ten screenshots are queued in all, so the cap of six applies.
  EXPECT_EQ(json::parse(value_of("recent_screenshots")).size(), 6u);
}

// Takes the answer as the text the dispatcher hands on, to see whether it is the kept one.
class TextResponder final : public Responder {
 public:
  // Serialises into fresh text, so a pointer equal to an earlier answer can only come from
  // resolve_json_text handing on kept text.
  void resolve(const nlohmann::ordered_json& value) override {
    text = std::make_shared<const std::string>(value.dump());
  }
  // Keeps the shared pointer itself, so tests can compare answers by address.
  void resolve_json_text(const std::shared_ptr<const std::string>& value_text) override {
    text = value_text;
  }
  void reject(const std::string& message) override { error = message; }

  std::shared_ptr<const std::string> text;
  std::string error;
};

// The answer text is reused until the shown rows change. Bumping attempts or queuing a row without
// an image keeps the same pointer. An upload, a new screenshot, a dropped screenshot or a delete
// each produce a new list.
TEST_F(QueueCommands, RecentScreenshotsAreKeptUntilTheQueueChanges) {
  // Calls the handler directly with a TextResponder. value_of would yield only a copy of the text,
  // hiding whether it was reused.
  auto ask = [this] {
    auto responder = std::make_shared<TextResponder>();
    EXPECT_TRUE(invoke_handler(CommandCall{.name = "recent_screenshots",
                                           .arguments = json::object(),
                                           .responder = responder,
                                           .state = state_,
                                           .app = app_}));
    EXPECT_EQ(responder->error, "");
    return responder->text;
  };
  // The answer as it reads when written out whole from the queue, nothing kept.
  auto written_whole = [this] {
    // Renders the list straight from the queue through recent_screenshot_to_json and
    // compact_json_text. This is the reference that kept text must equal byte for byte.
    auto shots = state_->queue->recent_screenshots(6);
    EXPECT_TRUE(shots);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const RecentScreenshot& shot : shots ? *shots : std::vector<RecentScreenshot>{}) {
      list.push_back(recent_screenshot_to_json(shot));
    }
    return compact_json_text(list);
  };
  ASSERT_TRUE(state_->queue->enqueue_interval(shot_row("a", {1})));
  const auto first = ask();
  ASSERT_NE(first, nullptr);
  // Compares the pointers, not the strings.
  EXPECT_EQ(ask(), first) << "unchanged queue: the very same text, not a new copy";
  EXPECT_EQ(json::parse(*first).size(), 1u);

  ASSERT_TRUE(state_->queue->enqueue_interval(shot_row("b", {2})));
  const auto second = ask();
  EXPECT_EQ(json::parse(*second).size(), 2u);
  // When b joins, the text must equal a full rewrite, so a's reused part keeps exactly the
  // rendering a fresh write would give.
  EXPECT_EQ(*second, written_whole()) << "a row still shown keeps its text beside a new one";

  // Changes that leave the shown rows as they were keep the very same text too.
  ASSERT_TRUE(state_->queue->bump_attempts("a"));
  EXPECT_EQ(ask(), second) << "an upload attempt counted";
  ASSERT_TRUE(state_->queue->enqueue_interval(shot_row("no-shot", {})));
  EXPECT_EQ(ask(), second) << "a block without a screenshot queued";

  // Changes to the shown rows are seen, each way a screenshot can leave the list.
  ASSERT_TRUE(state_->queue->record_upload("b", "ref-b"));
  const json after_upload = json::parse(*ask());
  ASSERT_EQ(after_upload.size(), 1u);
  EXPECT_EQ(after_upload[0]["client_id"], "a");
  ASSERT_TRUE(state_->queue->enqueue_interval(shot_row("c", {3, 3})));
  const auto after_new_block = ask();
  EXPECT_EQ(json::parse(*after_new_block).size(), 2u);
  EXPECT_EQ(*after_new_block, written_whole());
  // Dropping c's screenshot removes c from the list while a remains.
  ASSERT_TRUE(state_->queue->drop_screenshot("c"));
  EXPECT_EQ(json::parse(*ask()).size(), 1u);
  // Deleting the last shown row through the command leaves an empty array.
  EXPECT_EQ(value_of("delete_pending", json{{"clientId", "a"}}), "null");
  EXPECT_EQ(*ask(), "[]");
}

// Another program may edit the queue file, say to correct a block's activity or start: the
// screenshots it shows must then read as the file does, not as the answer kept from before.
TEST_F(QueueCommands, RecentScreenshotsShowAnotherProgramsEditOfAShownRow) {
  // Two rows start with the same start and activity; only one of them is then changed through a
  // separate connection.
  ASSERT_TRUE(state_->queue->enqueue_interval(shot_row("edited", {1})));
  ASSERT_TRUE(state_->queue->enqueue_interval(shot_row("left", {2})));
  // Each shown row's start and activity, by its id.
  using Shown = std::map<std::string, std::pair<std::string, std::int64_t>>;
  // Keys the shown rows by client_id, so the check does not depend on list order.
  const auto shown = [this] {
    Shown by_id;
    for (const json& shot : json::parse(value_of("recent_screenshots"))) {
      by_id[shot["client_id"]] = {shot["started_at"], shot["activity_pct"]};
    }
    return by_id;
  };
  EXPECT_EQ(shown(), (Shown{{"edited", {"2026-01-01T00:00:00+00:00", 80}},
                            {"left", {"2026-01-01T00:00:00+00:00", 80}}}));

  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "queue.db").c_str(), &raw), SQLITE_OK);
    // Closes the outside connection when the block ends, before the app reads the queue again.
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> other(raw, sqlite3_close);
    ASSERT_EQ(sqlite3_exec(raw,
                           "UPDATE pending SET activity_pct=12, "
                           "started_at='2026-01-01T00:05:00+00:00' WHERE client_id='edited'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(raw);
  }
  // The edited row must show the new start and activity, and the other row must stay as it was.
  EXPECT_EQ(shown(), (Shown{{"edited", {"2026-01-01T00:05:00+00:00", 12}},
                            {"left", {"2026-01-01T00:00:00+00:00", 80}}}));
}

TEST_F(QueueCommands, RecentScreenshotsKeepTheirKeyOrder) {
  const RecentScreenshot shot{.client_id = "id",
                              .started_at = "t",
                              .activity_pct = 5,
                              .data_url = "data:image/png;base64,AA=="};
  // dump() of ordered_json keeps insertion order, so this pins client_id, started_at,
  // activity_pct, data_url as the emitted order.
  EXPECT_EQ(
      recent_screenshot_to_json(shot).dump(),
      R"({"client_id":"id","started_at":"t","activity_pct":5,"data_url":"data:image/png;base64,AA=="})");
}

TEST_F(QueueCommands, DeletePendingRemovesTheRowAndIgnoresUnknownIds) {
  ASSERT_TRUE(state_->queue->enqueue_interval(shot_row("keep", {1})));
  ASSERT_TRUE(state_->queue->enqueue_interval(shot_row("drop", {2})));
  // Deleting an unknown id or an empty id still answers null. The other row must survive all three
  // deletes.
  EXPECT_EQ(value_of("delete_pending", json{{"clientId", "drop"}}), "null");
  EXPECT_EQ(value_of("delete_pending", json{{"clientId", "unknown"}}), "null");
  EXPECT_EQ(value_of("delete_pending", json{{"clientId", ""}}), "null");
  std::vector<PendingInterval> rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].client_id, "keep");
}

}  // namespace
}  // namespace tallyfern::testing
