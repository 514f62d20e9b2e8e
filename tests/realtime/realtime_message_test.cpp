/*
 * Tests handle_realtime_message, which parses one text frame from the realtime socket, forwards
 * the parsed value to the page as an "rt-event" when it is an object whose "type" is the string
 * "event", and for a few actions also stores per-contract flags in AppState. The main test is a
 * table run over a fresh RecordingAppHandle and fresh state per row. After each row it checks the
 * recorded events, both flag maps and whether sync_notify holds a signal. The other tests cover
 * flags replaced by later events, very deep nesting, and keys the handler passes through without
 * using.
 */
#include "realtime/realtime_message.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "realtime/fake_websocket_server.h"
#include "realtime/realtime_fakes.h"

namespace tallyfern {
namespace {

using nlohmann::json;
using testing::make_test_state;
using testing::RecordingAppHandle;

using CardMap = std::map<std::string, bool>;
using ManualMap = std::map<std::string, std::optional<bool>>;

// One table row. `forwarded` says whether exactly one rt-event is expected. `cards` and `manual`
// are the complete expected contents of the two flag maps afterwards. `wakes_sync` says whether
// sync_notify should hold a signal.
struct MessageCase {
  const char* name;
  std::string text;
  bool forwarded;
  CardMap cards;
  ManualMap manual;
  bool wakes_sync = false;
};

// Splices raw JSON text rather than building a json value, so `ids` and `data` can be any text,
// including wrong shapes such as a bare string for ids or an array for data.
std::string event(const std::string& action, const std::string& ids, const std::string& data) {
  return R"({"type":"event","action":")" + action + R"(","ids":)" + ids + R"(,"data":)" + data +
         "}";
}

// The ids object naming contract c7, shared by most rows.
const std::string kC7 = R"({"contract_id":"c7"})";

// The rows show several rules. A card_on_file or is_manual_track flag is stored only when it is a
// real JSON boolean. A decision stores true only for the exact lowercase "approved", and
// "declined" stores nothing. Action names match case-sensitively. The contract id must be a
// non-empty string and is kept byte for byte. Unmatched actions and unusable ids are still
// forwarded unchanged. Anything that fails to parse, is not an object, or lacks a string type
// equal to "event" yields no event and no state change.
TEST(HandleRealtimeMessage, AppliesAndForwardsByTypeAndAction) {
  const std::vector<MessageCase> cases = {
      // Payment method.
      {"card on file",
       event("hourly_card_changed", kC7, R"({"card_on_file":true})"),
       true,
       {{"c7", true}},
       {},
       true},
      {"card removed",
       event("hourly_card_changed", kC7, R"({"card_on_file":false})"),
       true,
       {{"c7", false}},
       {}},
      {"card flag as text",
       event("hourly_card_changed", kC7, R"({"card_on_file":"true"})"),
       true,
       {},
       {}},
      {"card flag as number",
       event("hourly_card_changed", kC7, R"({"card_on_file":1})"),
       true,
       {},
       {}},
      {"card without data",
       R"({"type":"event","action":"hourly_card_changed","ids":{"contract_id":"c7"}})",
       true,
       {},
       {}},
      {"card with data not an object", event("hourly_card_changed", kC7, "[true]"), true, {}, {}},
      // Manual time allowed or not.
      {"manual allowed",
       event("hourly_manual_track_changed", kC7, R"({"is_manual_track":true})"),
       true,
       {},
       {{"c7", true}}},
      {"manual refused",
       event("hourly_manual_track_changed", kC7, R"({"is_manual_track":false})"),
       true,
       {},
       {{"c7", false}}},
      {"manual flag null",
       event("hourly_manual_track_changed", kC7, R"({"is_manual_track":null})"),
       true,
       {},
       {}},
      // Manual time request decided.
      {"manual approved",
       event("hourly_manual_track_decided", kC7, R"({"status":"approved"})"),
       true,
       {},
       {{"c7", true}}},
      {"manual declined",
       event("hourly_manual_track_decided", kC7, R"({"status":"declined"})"),
       true,
       {},
       {}},
      {"approved in other case",
       event("hourly_manual_track_decided", kC7, R"({"status":"Approved"})"),
       true,
       {},
       {}},
      // Events the page alone applies.
      {"time logged",
       event("time_logged", kC7,
             R"({"minutes":10,"status":"pending","prev_status":"","worked_on":"2026-12-14"})"),
       true,
       {},
       {}},
      {"hours decided",
       event("hourly_hours_decided", kC7, R"({"status":"approved","extra_hours":2})"),
       true,
       {},
       {}},
      {"unknown action", event("something_new", kC7, R"({"card_on_file":true})"), true, {}, {}},
      {"no action",
       R"({"type":"event","ids":{"contract_id":"c7"},"data":{"card_on_file":true}})",
       true,
       {},
       {}},
      {"action not a string",
       R"({"type":"event","action":7,"ids":{"contract_id":"c7"}})",
       true,
       {},
       {}},
      {"action with other case",
       event("HOURLY_CARD_CHANGED", kC7, R"({"card_on_file":true})"),
       true,
       {},
       {}},
      // Events that name no contract.
      {"empty contract id",
       event("hourly_card_changed", R"({"contract_id":""})", R"({"card_on_file":true})"),
       true,
       {},
       {}},
      {"numeric contract id",
       event("hourly_card_changed", R"({"contract_id":7})", R"({"card_on_file":true})"),
       true,
       {},
       {}},
      {"ids not an object",
       event("hourly_card_changed", R"("c7")", R"({"card_on_file":true})"),
       true,
       {},
       {}},
      {"no ids",
       R"({"type":"event","action":"hourly_card_changed","data":{"card_on_file":true}})",
       true,
       {},
       {}},
      {"contract id kept verbatim",
       event("hourly_card_changed", R"({"contract_id":" C 7 "})", R"({"card_on_file":true})"),
       true,
       {{" C 7 ", true}},
       {},
       true},
      // Dropped messages.
      {"not JSON", "hello", false, {}, {}},
      {"truncated JSON", R"({"type":"event")", false, {}, {}},
      {"array", R"([{"type":"event"}])", false, {}, {}},
      {"string", R"("event")", false, {}, {}},
      {"no type",
       R"({"action":"hourly_card_changed","ids":{"contract_id":"c7"},"data":{"card_on_file":true}})",
       false,
       {},
       {}},
      {"other type", R"({"type":"subscribed","action":"hourly_card_changed"})", false, {}, {}},
      {"type not a string", R"({"type":1,"action":"x"})", false, {}, {}},
      {"invalid UTF-8", "{\"type\":\"event\",\"action\":\"\xff\"}", false, {}, {}},
      {"empty text", "", false, {}, {}},
  };

  // Each row gets its own recorder and state, so one row's flags or sync signal cannot leak into
  // the next. SCOPED_TRACE tags any failure with the row's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingAppHandle app;
    auto state = make_test_state();
    handle_realtime_message(app, *state, c.text);

    const auto events = app.events();
    if (c.forwarded) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].name, "rt-event");
      // Comparing against json::parse of the same text shows the whole parsed value is forwarded,
      // not a chosen subset of its keys.
      EXPECT_EQ(events[0].payload, json::parse(c.text));
    } else {
      EXPECT_TRUE(events.empty());
    }
    // The maps are compared whole, so a stray entry, such as a flag stored under an empty id,
    // would fail the row.
    EXPECT_EQ(state->card_on_file_by_contract.get(), c.cards);
    EXPECT_EQ(state->manual_track_by_contract.get(), c.manual);
    // Only rows that store a card flag of true expect a signal. Storing false, storing a manual
    // flag, or storing nothing leaves sync_notify empty.
    EXPECT_EQ(state->sync_notify.try_take(), c.wakes_sync);
  }
}

// The maps start with the opposite values, including a c1 manual entry of nullopt. The results
// show each event replaces only its own contract's entry: c1's card goes false to true, c2's card
// goes true to false, and c1's manual flag goes from nullopt to true.
TEST(HandleRealtimeMessage, LaterEventsReplaceEarlierFlags) {
  RecordingAppHandle app;
  auto state = make_test_state();
  state->card_on_file_by_contract.set({{"c1", false}, {"c2", true}});
  state->manual_track_by_contract.set({{"c1", std::nullopt}});

  handle_realtime_message(
      app, *state,
      event("hourly_card_changed", R"({"contract_id":"c1"})", R"({"card_on_file":true})"));
  handle_realtime_message(
      app, *state,
      event("hourly_card_changed", R"({"contract_id":"c2"})", R"({"card_on_file":false})"));
  handle_realtime_message(
      app, *state,
      event("hourly_manual_track_decided", R"({"contract_id":"c1"})", R"({"status":"approved"})"));

  EXPECT_EQ(state->card_on_file_by_contract.get(), (CardMap{{"c1", true}, {"c2", false}}));
  EXPECT_EQ(state->manual_track_by_contract.get(), (ManualMap{{"c1", true}}));
  EXPECT_EQ(app.events().size(), 3u);
}

TEST(HandleRealtimeMessage, DropsMessagesNestedFarDeeperThanAnyEvent) {
  // The data member is `levels` opening brackets followed by as many closing ones. At 50 levels
  // this is a valid array that is forwarded. At 100000 levels the message is dropped without an
  // event, so nesting depth is limited somewhere between those two sizes.
  const auto nested = [](int levels) {
    return R"({"type":"event","action":"x","data":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  RecordingAppHandle app;
  auto state = make_test_state();
  handle_realtime_message(app, *state, nested(50));
  handle_realtime_message(app, *state, nested(100000));
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, json::parse(nested(50)));
}

// Keys the handler has no rule for, such as "id" and "zeta" with its nested array and object,
// reach the page along with type and action.
TEST(HandleRealtimeMessage, ForwardsTheWholeValueWithItsExtraKeys) {
  RecordingAppHandle app;
  auto state = make_test_state();
  handle_realtime_message(app, *state,
                          R"({"zeta":[1,{"b":2,"a":1}],"type":"event","action":"x","id":9})");
  const auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  // Written out again by the JSON writer, keys come out sorted.
  EXPECT_EQ(events[0].payload.dump(),
            R"({"action":"x","id":9,"type":"event","zeta":[1,{"a":1,"b":2}]})");
}

}  // namespace
}  // namespace tallyfern
