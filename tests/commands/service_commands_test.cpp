// The five service commands against the loopback fake of the service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "commands_test_support.h"

namespace tallyfern::testing {
namespace {

using nlohmann::json;

// The fake matches on method and exact target, so the query parameters must appear in exactly this
// order.
constexpr const char* kExchange = "/v1/auth/device/token";
constexpr const char* kOwnContracts = "/v1/hourly?role=seller&status=active&actionable=1";
constexpr const char* kAgencies = "/v1/agencies/mine";

// Target for one agency's active contracts; the id is appended as given.
std::string agency_contracts(const std::string& agency_id) {
  return "/v1/hourly?role=seller&status=active&agency_id=" + agency_id;
}

// Wraps a list in the data envelope used by the service's list replies.
std::string data_of(json values) {
  return json{{"data", std::move(values)}}.dump();
}

// A contract record with both flags. The defaults give a contract with a card on file that allows
// manual time.
json contract(const std::string& id, const std::string& title, bool card_on_file = true,
              bool manual = true) {
  return json{{"id", id},
              {"gig_title", title},
              {"card_on_file", card_on_file},
              {"is_manual_track", manual}};
}

class ServiceCommands : public CommandsTest {
 protected:
  // Points the API base at this test's loopback fake. By default, every token exchange answers
  // with access-1, so pairing succeeds unless a test replaces the reply.
  ServiceCommands() {
    state_->current_settings.update(
        [this](Settings& settings) { settings.api_base = server_.base_url(); });
    server_.reply("POST", kExchange, 200, R"({"access_token":"access-1","expires_in":3600})");
  }

  // Installs a client aimed at the fake without going through the pair command.
  void pair_with_fake() { install_client(server_.base_url()); }

  std::filesystem::path token_file() const { return state_->data_dir / "device_token"; }

  // Keeps the ids in reply order, so tests also check ordering and that duplicates are dropped.
  std::vector<std::string> ids_of(const std::string& reply) {
    std::vector<std::string> ids;
    for (const json& element : json::parse(reply)) ids.push_back(element["id"]);
    return ids;
  }

  FakeHttpServer server_;
};

TEST_F(ServiceCommands, PairStoresTheTrimmedTokenOwnerOnlyAndInstallsTheClient) {
  // The token is trimmed before both the exchange request and the file. The file is owner-only,
  // and a client for the configured base is installed.
  EXPECT_EQ(value_of("pair", json{{"token", "  tok-1 \n"}}), "null");

  const auto exchanges = server_.requests_to("POST", kExchange);
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(json::parse(exchanges[0].body), json({{"device_token", "tok-1"}}));

  std::ifstream file(token_file(), std::ios::binary);
  std::stringstream stored;
  stored << file.rdbuf();
  EXPECT_EQ(stored.str(), "tok-1");
  struct stat info {};
  ASSERT_EQ(stat(token_file().c_str(), &info), 0);
  // The mask keeps only the permission bits and drops the file-type bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::shared_ptr<ApiClient> client = current_api_client(*state_);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->base_url(), server_.base_url());
  EXPECT_EQ(value_of("is_paired"), "true");
}

// A device that was signed out pairs again: the status shows it signed in at once, with the
// expiry of the new pairing, or none while the service has given none.
TEST_F(ServiceCommands, PairShowsTheDeviceSignedInAtOnce) {
  // Each case starts from an expired status with an old expiry. Pairing must clear pairing_expired
  // and replace the expiry with device_expires_at, or with an empty string when the reply has
  // none.
  const struct {
    std::string exchange_reply;
    std::string expires_at;
  } cases[] = {
      {R"({"access_token":"a","device_expires_at":"2031-02-03T04:05:06Z"})",
       "2031-02-03T04:05:06Z"},
      {R"({"access_token":"a"})", ""},
  };
  for (const auto& c : cases) {
    state_->tracker_status.update([](TrackerStatus& status) {
      status.pairing_expired = true;
      status.pairing_expires_at = "2020-01-01T00:00:00Z";
    });
    // Removes the earlier reply so this case's exchange answer is the one served.
    server_.clear("POST", kExchange);
    server_.reply("POST", kExchange, 200, c.exchange_reply);

    EXPECT_EQ(value_of("pair", json{{"token", "tok"}}), "null");
    const json status = json::parse(value_of("status"));
    EXPECT_EQ(status["pairing_expired"], false) << c.exchange_reply;
    EXPECT_EQ(status["pairing_expires_at"], c.expires_at) << c.exchange_reply;
  }
}

TEST_F(ServiceCommands, PairTightensAnOlderLooseTokenFile) {
  std::filesystem::create_directories(state_->data_dir);
  // An older, longer, world-readable file must be truncated to the new token's three bytes and
  // tightened to 0600.
  std::ofstream(token_file()) << "old-token-that-is-longer";
  std::filesystem::permissions(token_file(), std::filesystem::perms(0644));
  EXPECT_EQ(value_of("pair", json{{"token", "new"}}), "null");
  struct stat info {};
  ASSERT_EQ(stat(token_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::file_size(token_file()), 3u);
}

// A 401 from the exchange becomes the fixed user-facing text. No token file is written and the
// installed client stays the same object.
TEST_F(ServiceCommands, PairRefusedByTheServiceChangesNothing) {
  pair_with_fake();
  const std::shared_ptr<ApiClient> installed = current_api_client(*state_);
  server_.clear("POST", kExchange);
  server_.reply("POST", kExchange, 401, R"({"error":"invalid"})");

  EXPECT_EQ(error_of("pair", json{{"token", "bad"}}),
            "That pairing code isn't valid — it may have expired or already been used. Open "
            "tallyfern.com → Settings → Devices and copy a fresh one.");
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  // Compared by pointer, so not even an equal new client may replace the old one.
  EXPECT_EQ(current_api_client(*state_), installed);
}

TEST_F(ServiceCommands, PairWithTheServiceUnreachable) {
  std::string closed_base;
  {
    // Destroying the fake when the block ends leaves its base URL on a closed port, which gives a
    // connection failure rather than an HTTP error.
    FakeHttpServer gone;
    closed_base = gone.base_url();
  }
  state_->current_settings.update([&](Settings& settings) { settings.api_base = closed_base; });
  EXPECT_EQ(error_of("pair", json{{"token", "tok"}}),
            "couldn't reach Tallyfern to sign in — check your internet connection");
  EXPECT_EQ(current_api_client(*state_), nullptr);
}

TEST_F(ServiceCommands, PairInstallsNothingWhenTheTokenCannotBeWritten) {
  std::ofstream(dir_ / "plain-file") << "x";
  // data_dir lies beneath a regular file, so creating it fails and the system's message becomes
  // the reply's error.
  auto state =
      std::make_shared<AppState>(dir_ / "plain-file" / "data", quiet_settings(server_.base_url()),
                                 open_queue(":memory:").value());
  // The test uses its own AppState, so it calls invoke_handler directly and waits for the recorded
  // reply.
  auto responder = std::make_shared<RecordingResponder>();
  ASSERT_TRUE(invoke_handler(CommandCall{.name = "pair",
                                         .arguments = json{{"token", "tok"}},
                                         .responder = responder,
                                         .state = state,
                                         .app = app_}));
  std::optional<RecordedReply> reply = responder->wait_for_reply();
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->error, "Not a directory");
  EXPECT_EQ(server_.count("POST", kExchange), 1u) << "the token was checked first";
  EXPECT_EQ(current_api_client(*state), nullptr);
}

TEST_F(ServiceCommands, EveryServiceCommandNeedsAClient) {
  // Without a client, each of these four commands refuses with "not paired" and no request reaches
  // the fake.
  for (const char* name :
       {"list_contracts", "week_totals", "request_card", "request_manual_track"}) {
    EXPECT_EQ(error_of(name, json{{"contractId", "c1"}}), "not paired") << name;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ServiceCommands, ListContractsAddsTheContractsOfAgenciesTheUserRuns) {
  pair_with_fake();
  // Own contracts come first. Agency contracts are fetched only where my_role is exactly owner or
  // admin, so member and the capitalised Owner are skipped. Repeated ids are dropped, and a
  // failing agency list is skipped.
  server_.reply("GET", kOwnContracts, 200,
                data_of({contract("x", "Own X"), contract("y", "Own Y", false, false)}));
  server_.reply("GET", kAgencies, 200,
                data_of({{{"id", "ag-own"}, {"name", "Studio"}, {"my_role", "owner"}},
                         {{"id", "ag-member"}, {"name", "Guild"}, {"my_role", "member"}},
                         {{"id", "ag-caps"}, {"name", "Caps"}, {"my_role", "Owner"}},
                         {{"id", "ag-admin"}, {"name", "Shop"}, {"my_role", "admin"}}}));
  server_.reply("GET", agency_contracts("ag-own"), 200,
                data_of({contract("y", "Agency Y"),
                         {{"id", "z"}, {"gig_title", "Agency Z"}, {"agency_id", "ag-own"}}}));
  server_.reply("GET", agency_contracts("ag-admin"), 500, "{}");  // skipped silently

  const std::string reply = value_of("list_contracts");
  EXPECT_EQ(ids_of(reply), (std::vector<std::string>{"x", "y", "z"}));
  const json contracts = json::parse(reply);
  // y is in both lists, and the own list's record, read first, is the one kept.
  EXPECT_EQ(contracts[1]["title"], "Own Y") << "the first occurrence of an id wins";
  // agency_name comes from the agency list for contracts found through that agency.
  EXPECT_EQ(contracts[2]["agency_name"], "Studio");
  EXPECT_EQ(server_.count("GET", agency_contracts("ag-member")), 0u);
  EXPECT_EQ(server_.count("GET", agency_contracts("ag-caps")), 0u);
  EXPECT_EQ(server_.count("GET", agency_contracts("ag-admin")), 1u);

  // Every key of the record, in the record's order.
  EXPECT_EQ(nlohmann::ordered_json::parse(reply)[0].dump(),
            R"({"id":"x","title":"Own X","rate_cents":0,"currency":"USD","status":"active",)"
            R"("agency_id":"","agency_name":"","weekly_hour_cap":0,"card_on_file":true,)"
            R"("is_manual_track":true,"current_week_id":""})");

  // Flags are stored per contract. z had neither key and comes out as card false and manual true.
  const auto manual = state_->manual_track_by_contract.get();
  const auto cards = state_->card_on_file_by_contract.get();
  EXPECT_EQ(manual.at("y"), std::optional<bool>(false));
  EXPECT_EQ(manual.at("z"), std::optional<bool>(true));
  EXPECT_EQ(cards.at("x"), true);
  EXPECT_EQ(cards.at("y"), false);
  EXPECT_EQ(cards.at("z"), false);

  // The flags now decide what the session commands allow.
  EXPECT_EQ(error_of("start_tracking", json{{"contractId", "y"}, {"memo", ""}}),
            "the buyer hasn't added a payment method yet — tracked time couldn't be billed, so "
            "tracking is off until they do");
  // y's stored manual flag of false makes add_manual_time refuse it as tracked-only.
  EXPECT_EQ(error_of("add_manual_time", json{{"contractId", "y"}, {"minutes", 5}, {"memo", "m"}}),
            "this engagement bills tracked time only — ask the buyer to allow manual time entry "
            "on the contract page");

  // A contract missing from a later list keeps its last flags.
  server_.reply("GET", kOwnContracts, 200, data_of({contract("x", "Own X", false)}));
  // An empty agency list means no agency contracts are fetched.
  server_.reply("GET", kAgencies, 200, data_of(json::array()));
  EXPECT_EQ(ids_of(value_of("list_contracts")), (std::vector<std::string>{"x"}));
  // x takes its new flag. y, missing from this list, keeps the flags stored earlier.
  EXPECT_EQ(state_->card_on_file_by_contract.get().at("x"), false);
  EXPECT_EQ(state_->card_on_file_by_contract.get().at("y"), false);
  EXPECT_EQ(state_->manual_track_by_contract.get().at("y"), std::optional<bool>(false));
}

// A failing agency list is not fatal; the own contracts are still returned.
TEST_F(ServiceCommands, ListContractsWithoutAgenciesStillAnswers) {
  pair_with_fake();
  server_.reply("GET", kOwnContracts, 200, data_of({contract("x", "Own X")}));
  server_.reply("GET", kAgencies, 500, R"({"error":"down"})");
  EXPECT_EQ(ids_of(value_of("list_contracts")), (std::vector<std::string>{"x"}));
}

// A failed own list fails the command with the status text, skips the agency list and leaves the
// stored flags untouched.
TEST_F(ServiceCommands, ListContractsFailsOnlyWithTheOwnList) {
  pair_with_fake();
  state_->card_on_file_by_contract.set({{"x", true}});
  server_.reply("GET", kOwnContracts, 500, "{}");
  EXPECT_EQ(error_of("list_contracts"), "list contracts failed (500 Internal Server Error)");
  EXPECT_EQ(server_.count("GET", kAgencies), 0u);
  EXPECT_EQ(state_->card_on_file_by_contract.get().size(), 1u);
}

// One table row: the week-usage body served by the fake and the exact reply expected.
struct WeekCase {
  const char* usage;
  const char* totals;
};

class WeekTotalsReplies : public ServiceCommands, public ::testing::WithParamInterface<WeekCase> {};

TEST_P(WeekTotalsReplies, TakeWholeNumbersAndFallBackForTheRest) {
  pair_with_fake();
  server_.reply("GET", "/v1/hourly/c-7/week-usage", 200, GetParam().usage);
  EXPECT_EQ(value_of("week_totals", json{{"contractId", "c-7"}}), GetParam().totals);
}

// A field counts only as a whole JSON number that fits. A float, a string, null, or a number too
// large falls back to 0, and a missing remaining_minutes falls back to -1.
INSTANTIATE_TEST_SUITE_P(
    Table, WeekTotalsReplies,
    ::testing::Values(
        WeekCase{R"({"logged_minutes":95,"today_minutes":12.0,"effective_cap_hours":20})",
                 R"({"week_minutes":95,"today_minutes":0,"cap_hours":20,"remaining_minutes":-1})"},
        WeekCase{R"({"remaining_minutes":0})",
                 R"({"week_minutes":0,"today_minutes":0,"cap_hours":0,"remaining_minutes":0})"},
        WeekCase{R"({"remaining_minutes":-30,"logged_minutes":"95"})",
                 R"({"week_minutes":0,"today_minutes":0,"cap_hours":0,"remaining_minutes":-30})"},
        WeekCase{R"({"logged_minutes":18446744073709551615,"effective_cap_hours":null})",
                 R"({"week_minutes":0,"today_minutes":0,"cap_hours":0,"remaining_minutes":-1})"}));

TEST_F(ServiceCommands, WeekTotalsRefusedByTheService) {
  pair_with_fake();
  // A non-2xx status becomes "week totals failed" followed by the status code and reason.
  server_.reply("GET", "/v1/hourly/c-7/week-usage", 404, "{}");
  EXPECT_EQ(error_of("week_totals", json{{"contractId", "c-7"}}),
            "week totals failed (404 Not Found)");
}

// A 204 with an empty body answers null, and the request body sent is an empty object. A 403
// becomes fixed text about accepting the assignment.
TEST_F(ServiceCommands, RequestCardAnswersNullOrTheServiceText) {
  pair_with_fake();
  server_.reply("POST", "/v1/hourly/c1/card/request", 204, "");
  EXPECT_EQ(value_of("request_card", json{{"contractId", "c1"}}), "null");
  EXPECT_EQ(server_.requests_to("POST", "/v1/hourly/c1/card/request")[0].body, "{}");

  server_.reply("POST", "/v1/hourly/c1/card/request", 403, R"({"error":"forbidden"})");
  EXPECT_EQ(error_of("request_card", json{{"contractId", "c1"}}),
            "not allowed to log to this contract — accept the assignment on the web first");
}

// A page gone away in the middle of a call: a value can no longer be delivered, an error can.
class ValueUndeliverable final : public Responder {
 public:
  // Throws on delivering a value, as a responder whose page has gone. reject still records, so the
  // error reply can be observed.
  void resolve(const nlohmann::ordered_json&) override {
    throw std::runtime_error("the page went away");
  }
  void reject(const std::string& message) override { recorded.reject(message); }

  RecordingResponder recorded;
};

// The command task catches the exception and sends its message as the call's error, exactly once.
// The next call is then answered normally.
TEST_F(ServiceCommands, AnExceptionInACommandTaskBecomesItsErrorReply) {
  pair_with_fake();
  server_.reply("POST", "/v1/hourly/c1/card/request", 204, "");
  auto responder = std::make_shared<ValueUndeliverable>();
  ASSERT_TRUE(invoke_handler(CommandCall{.name = "request_card",
                                         .arguments = json{{"contractId", "c1"}},
                                         .responder = responder,
                                         .state = state_,
                                         .app = app_}));

  const std::optional<RecordedReply> reply = responder->recorded.wait_for_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->error, "the page went away");
  // Waits until the task has released the state, so the reply count checked next is final.
  wait_until_state_released();
  EXPECT_EQ(responder->recorded.replies().size(), 1u);
  // The process lives on and the next call is answered as usual.
  EXPECT_EQ(value_of("request_card", json{{"contractId", "c1"}}), "null");
}

// The request carries an empty reason. A 422 with a nested error.message yields that message as
// the error.
TEST_F(ServiceCommands, RequestManualTrackSendsAnEmptyReason) {
  pair_with_fake();
  const std::string target = "/v1/hourly/c1/manual-track-requests";
  server_.reply("POST", target, 201, "{}");
  EXPECT_EQ(value_of("request_manual_track", json{{"contractId", "c1"}}), "null");
  EXPECT_EQ(server_.requests_to("POST", target)[0].body, R"({"reason":""})");

  server_.reply("POST", target, 422, R"({"error":{"message":"already requested"}})");
  EXPECT_EQ(error_of("request_manual_track", json{{"contractId", "c1"}}), "already requested");
}

}  // namespace
}  // namespace tallyfern::testing
