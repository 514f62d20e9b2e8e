/*
 * Tests RealtimeTask. Each run_turn reads the installed client, asks it for an access token, opens
 * a WebSocket to the realtime path, hands each message on until the connection ends, and then
 * waits through its Sleeper. The waits recorded by RecordingSleeper expose the back-off: 2 seconds
 * after a connection or when no client is installed, and otherwise doubling from 2 up to a cap of
 * 60 across consecutive failed attempts. Every connection after the first is announced to the page
 * with a synthetic __reconnected event. The tests connect for real to FakeWebSocketServer scripts.
 */
#include "realtime/realtime_task.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/guarded.h"
#include "realtime/fake_websocket_server.h"
#include "realtime/realtime_fakes.h"
#include "support/loopback_listeners.h"

namespace tallyfern {
namespace {

using nlohmann::json;
using testing::FakeAuth;
using testing::FakeWebSocketServer;
using testing::RecordingAppHandle;
using testing::RecordingSleeper;
using testing::ServerStep;

// Building the message with json means `data` defaults to an empty object and dump() escapes any
// string content.
std::string event_text(const std::string& action, const std::string& contract_id,
                       const json& data = json::object()) {
  return json{{"type", "event"},
              {"action", action},
              {"ids", {{"contract_id", contract_id}}},
              {"data", data}}
      .dump();
}

// The acceptor is destroyed on return, so the URL names a port that was just free and now has no
// listener.
std::string closed_port_base_url() {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

// A realtime task over a recorder, a recording sleeper and a client slot the test fills.
struct TaskHarness {
  // The services are built by hand. The client lookup reads `client` at call time, so a test can
  // swap it between turns or mid-connection. The sleeper records waits instead of blocking. A
  // shorter opening limit lets a test give up on silent servers quickly.
  explicit TaskHarness(std::chrono::milliseconds opening_time_limit = kWebSocketOpeningTimeLimit) {
    RealtimeServices services;
    // Capturing `this` ties the lookup to this object's address, so a harness must stay where it
    // was built.
    services.installed_client = [this] { return client.get(); };
    services.sleeper = sleeper;
    services.opening_time_limit = opening_time_limit;
    task = std::make_unique<RealtimeTask>(app, state, std::move(services));
  }

  // Installs `next` and runs one turn with it.
  void turn_with(std::shared_ptr<RealtimeAuth> next) {
    client.set(std::move(next));
    task->run_turn();
  }

  std::shared_ptr<RecordingAppHandle> app = std::make_shared<RecordingAppHandle>();
  std::shared_ptr<AppState> state = testing::make_test_state();
  std::shared_ptr<RecordingSleeper> sleeper = std::make_shared<RecordingSleeper>();
  Guarded<std::shared_ptr<RealtimeAuth>> client;
  std::unique_ptr<RealtimeTask> task;
};

// FakeAuth repeats its last scripted answer, so every token request from this client fails with
// "offline" and the turn fails before any connection.
std::shared_ptr<FakeAuth> failing_token() {
  return std::make_shared<FakeAuth>("http://127.0.0.1:1",
                                    std::vector<Result<std::string>>{fail("offline")});
}

// A client whose token request throws instead of returning an error.
class ThrowingAuth final : public RealtimeAuth {
 public:
  std::string base_url() const override { return "http://127.0.0.1:1"; }
  Result<std::string> access_token() override { throw std::runtime_error("token cache corrupted"); }
};

// Two throwing turns wait 2 and then 4, exactly as failed attempts would. The third turn then
// connects, receives time_logged and waits 2 again, showing the task survives the exceptions.
TEST(RealtimeTask, AnExceptionInATurnBacksOffLikeAFailedAttemptAndTheTaskGoesOn) {
  FakeWebSocketServer server({{ServerStep::text(event_text("time_logged", "c1"))}});
  TaskHarness harness;
  harness.turn_with(std::make_shared<ThrowingAuth>());
  harness.turn_with(std::make_shared<ThrowingAuth>());
  harness.turn_with(std::make_shared<FakeAuth>(server.http_base_url()));

  EXPECT_EQ(harness.sleeper->waits, (std::vector<long>{2, 4, 2}));
  EXPECT_EQ(harness.app->actions(), std::vector<std::string>{"time_logged"});
}

// The first failure waits 2 and raises the next back-off to 4. Three turns without a client wait 2
// each and leave that value untouched, so the following failure waits 4.
TEST(RealtimeTask, LooksForAClientEveryTwoSecondsWithoutTouchingTheBackoff) {
  TaskHarness harness;
  harness.turn_with(failing_token());  // back-off now 4
  for (int i = 0; i < 3; ++i) harness.turn_with(nullptr);
  harness.turn_with(failing_token());
  EXPECT_EQ(harness.sleeper->waits, (std::vector<long>{2, 2, 2, 2, 4}));
  EXPECT_TRUE(harness.app->events().empty());
}

TEST(RealtimeTask, BacksOffFromTwoToSixtyAndStartsOverAfterAConnection) {
  FakeWebSocketServer server({{ServerStep::close()}, {ServerStep::drop()}});
  const std::string refused = closed_port_base_url();

  enum class Turn { TokenFails, BadUrl, Refused, Declined, Connects, NoClient };
  // Answers the opening handshake with 401 instead of upgrading.
  FakeWebSocketServer declining({{ServerStep::refuse(401)}});
  struct Step {
    Turn turn;
    long wait;
  };
  // The five failure kinds share one back-off: 2, 4, 8, 16, 32, then capped at 60 and 60. A
  // connection waits 2 and starts over, so the next failure also waits 2. A no-client turn neither
  // resets nor advances the sequence, so the following failure waits 4.
  const std::vector<Step> steps = {
      {Turn::TokenFails, 2},  {Turn::BadUrl, 4},   {Turn::Refused, 8},     {Turn::Declined, 16},
      {Turn::TokenFails, 32}, {Turn::Refused, 60}, {Turn::TokenFails, 60}, {Turn::Connects, 2},
      {Turn::Refused, 2},     {Turn::NoClient, 2}, {Turn::TokenFails, 4},  {Turn::Connects, 2},
      {Turn::TokenFails, 2},
  };

  TaskHarness harness;
  for (const auto& step : steps) {
    switch (step.turn) {
      case Turn::TokenFails: harness.turn_with(failing_token()); break;
      // The unclosed bracket makes the URL unparseable.
      case Turn::BadUrl: harness.turn_with(std::make_shared<FakeAuth>("http://[::1")); break;
      case Turn::Refused: harness.turn_with(std::make_shared<FakeAuth>(refused)); break;
      case Turn::Declined:
        harness.turn_with(std::make_shared<FakeAuth>(declining.http_base_url()));
        break;
      case Turn::Connects:
        harness.turn_with(std::make_shared<FakeAuth>(server.http_base_url()));
        break;
      case Turn::NoClient: harness.turn_with(nullptr); break;
    }
  }
  std::vector<long> expected;
  for (const auto& step : steps) expected.push_back(step.wait);
  EXPECT_EQ(harness.sleeper->waits, expected);
  // Two accepted connections show the refused and declined turns never reached this server.
  EXPECT_EQ(server.connections(), 2u);
}

TEST(RealtimeTask, AServerThatNeverAnswersTheOpeningIsAFailedAttempt) {
  testing::LoopbackListener says_nothing(8);  // the kernel takes connections; nobody reads
  FakeWebSocketServer upgrade_unanswered({{ServerStep::ignore_opening()}});
  FakeWebSocketServer server({{ServerStep::text(event_text("time_logged", "c1"))}});
  // With a 200 ms opening limit, both silent servers give up quickly and count as failed attempts,
  // waiting 2 and then 4. The third turn's connection resets the wait to 2.
  TaskHarness harness(std::chrono::milliseconds(200));
  harness.turn_with(std::make_shared<FakeAuth>(says_nothing.base_url()));
  harness.turn_with(std::make_shared<FakeAuth>(upgrade_unanswered.http_base_url()));
  harness.turn_with(std::make_shared<FakeAuth>(server.http_base_url()));

  EXPECT_EQ(harness.sleeper->waits, (std::vector<long>{2, 4, 2}));
  EXPECT_EQ(harness.app->actions(), std::vector<std::string>{"time_logged"});
}

// Turn 1 connects with no announcement. Turn 2 fails. Turn 3 connects and is announced before
// hourly_hours_decided. After a no-client turn, turn 5 is announced again, so neither a failure
// nor a sign-out makes a connection count as the first. Every wait is 2: either it follows a
// connection, or no client was installed.
TEST(RealtimeTask, AnnouncesEveryConnectionButTheFirstBeforeItsEvents) {
  FakeWebSocketServer server({
      {ServerStep::text(event_text("time_logged", "c1"))},
      {ServerStep::text(event_text("hourly_hours_decided", "c1")), ServerStep::drop()},
      {ServerStep::text(event_text("something_new", "c2"))},
  });
  TaskHarness harness;
  harness.turn_with(std::make_shared<FakeAuth>(server.http_base_url()));
  harness.turn_with(failing_token());
  harness.turn_with(std::make_shared<FakeAuth>(server.http_base_url()));
  harness.turn_with(nullptr);                                             // signed out
  harness.turn_with(std::make_shared<FakeAuth>(server.http_base_url()));  // paired again

  EXPECT_EQ(harness.app->actions(),
            (std::vector<std::string>{"time_logged", "__reconnected", "hourly_hours_decided",
                                      "__reconnected", "something_new"}));
  const auto events = harness.app->events();
  EXPECT_EQ(events[1].name, "rt-event");
  // The announcement carries only type and action, with no ids or data.
  EXPECT_EQ(events[1].payload, (json{{"type", "event"}, {"action", "__reconnected"}}));
  EXPECT_EQ(harness.sleeper->waits, (std::vector<long>{2, 2, 2, 2, 2}));
}

// The first token's '+', '/' and '=' must arrive percent-encoded in the query string. No request
// carries the token or anything else in an Authorization, User-Agent or Origin header.
TEST(RealtimeTask, AsksForAFreshTokenForEveryConnectionAndSendsItOnlyInTheQuery) {
  FakeWebSocketServer server({{ServerStep::close()}, {ServerStep::close()}});
  auto auth = std::make_shared<FakeAuth>(
      server.http_base_url(),
      std::vector<Result<std::string>>{std::string("a+b/c="), std::string("second")});
  TaskHarness harness;
  harness.turn_with(auth);
  harness.turn_with(auth);

  EXPECT_EQ(auth->token_requests(), 2u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/v1/realtime/ws?token=a%2Bb%2Fc%3D");
  EXPECT_EQ(requests[1].target, "/v1/realtime/ws?token=second");
  for (const auto& request : requests) {
    EXPECT_FALSE(request.header("Authorization").has_value());
    EXPECT_FALSE(request.header("User-Agent").has_value());
    EXPECT_FALSE(request.header("Origin").has_value());
  }
}

// The ping must be answered with the same payload. A binary frame is applied like text, storing
// card false. The ack and the non-JSON text are dropped. The later true then replaces false, which
// signals sync_notify.
TEST(RealtimeTask, AppliesEventsAndAnswersPingsWhileConnected) {
  FakeWebSocketServer server({{
      ServerStep::ping("keep"),
      ServerStep::expect_pong(),
      ServerStep::binary(event_text("hourly_card_changed", "c1", {{"card_on_file", false}})),
      ServerStep::text(R"({"type":"ack"})"),
      ServerStep::text("not json"),
      ServerStep::text(event_text("hourly_card_changed", "c1", {{"card_on_file", true}})),
      ServerStep::text(
          event_text("hourly_manual_track_changed", "c1", {{"is_manual_track", true}})),
      ServerStep::close(),
  }});
  TaskHarness harness;
  harness.turn_with(std::make_shared<FakeAuth>(server.http_base_url()));

  EXPECT_EQ(server.pongs(), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(harness.app->actions(),
            (std::vector<std::string>{"hourly_card_changed", "hourly_manual_track_changed"}));
  EXPECT_EQ(harness.state->card_on_file_by_contract.get(),
            (std::map<std::string, bool>{{"c1", true}}));
  EXPECT_TRUE(harness.state->sync_notify.try_take());
  EXPECT_EQ(harness.state->manual_track_by_contract.get().at("c1"), true);
}

// The run step clears the client slot mid-connection. The open connection still delivers the c9
// event and closes normally. Turns two and three then find no client, and every turn waits 2.
TEST(RealtimeTask, KeepsItsConnectionThroughASignOut) {
  TaskHarness harness;
  FakeWebSocketServer server({{
      ServerStep::text(event_text("time_logged", "c1")),
      ServerStep::run([&] { harness.client.set(nullptr); }),
      ServerStep::text(event_text("hourly_card_changed", "c9", {{"card_on_file", true}})),
      ServerStep::close(),
  }});
  harness.client.set(std::make_shared<FakeAuth>(server.http_base_url()));
  harness.task->run_turn();
  harness.task->run_turn();
  harness.task->run_turn();

  EXPECT_EQ(harness.app->actions(),
            (std::vector<std::string>{"time_logged", "hourly_card_changed"}));
  EXPECT_EQ(harness.state->card_on_file_by_contract.get().at("c9"), true);
  EXPECT_EQ(harness.sleeper->waits, (std::vector<long>{2, 2, 2}));
}

// The memo mixes quotes, markup-like tags, a multibyte sequence and a backslash. The page must get
// it byte for byte, and re-serialising the payload must parse back to exactly what was sent.
TEST(RealtimeTask, DeliversAwkwardTextIntactToThePage) {
  const std::string memo = "she said \"hi\" </script><script>alert(1)</script> \xe2\x80\xa8 end \\";
  const std::string text =
      json{{"type", "event"}, {"action", "time_logged"}, {"data", {{"memo", memo}}}}.dump();
  FakeWebSocketServer server({{ServerStep::text(text)}});
  TaskHarness harness;
  harness.turn_with(std::make_shared<FakeAuth>(server.http_base_url()));

  const auto events = harness.app->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.at("data").at("memo").get<std::string>(), memo);
  EXPECT_EQ(json::parse(events[0].payload.dump()), json::parse(text));
}

}  // namespace
}  // namespace tallyfern
