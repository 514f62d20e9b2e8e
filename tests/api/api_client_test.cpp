#include "api/api_client.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>

#include "api/endpoints.h"
#include "api_test_support.h"

namespace tallyfern {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using testing::kExchangeTarget;
using testing::ManualClock;

constexpr const char* kUnreachable =
    "couldn't reach Tallyfern to sign in — check your internet connection";

// A base URL on which nothing listens: the port of a server that has been shut down.
std::string closed_base_url() {
  FakeHttpServer gone;
  return gone.base_url();
}

TEST(TrimTrailingSlashes, RemovesOnlyTrailingSlashes) {
  struct Case {
    std::string api_base;
    std::string base_url;
  };
  const Case cases[] = {
      {"https://api.tallyfern.com", "https://api.tallyfern.com"},
      {"https://host/api//", "https://host/api"},
      {"https://host/api/ ", "https://host/api/ "},
      {"///", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api_client_new(c.api_base, "t")->base_url(), c.base_url) << c.api_base;
  }
}

class ExchangeTest : public ::testing::Test {
 protected:
  FakeHttpServer server;
  ManualClock clock;
  std::shared_ptr<ApiClient> client = testing::client_of(server, clock);
};

TEST_F(ExchangeTest, SendsTheDeviceTokenAsJsonWithoutAuthorisation) {
  server.reply("POST", kExchangeTarget, 200, R"({"access_token":"a","expires_in":900})");
  auto grant = client->exchange_device_token();
  ASSERT_TRUE(grant) << grant.error().message();
  EXPECT_EQ(grant->access_token, "a");
  EXPECT_EQ(grant->lifetime_secs, 900);

  const auto sent = server.requests_to("POST", kExchangeTarget);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"device_token":"device-123"})");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("user-agent"), "TallyfernTracker/0.1.20");
  EXPECT_EQ(sent[0].header("accept"), "*/*");
  EXPECT_EQ(sent[0].header("authorization"), "");
}

TEST_F(ExchangeTest, LifetimeFollowsExpiresInWithFallbackAndFloor) {
  struct Case {
    const char* expires_in;  // JSON text of the member, or nullptr for a missing key
    std::int64_t lifetime;
  };
  const Case cases[] = {
      {"30", 60},
      {"-5", 60},
      {"60", 60},
      {"61", 61},
      {"86400", 86400},
      {"1.5", 3600},
      {"\"900\"", 3600},
      {nullptr, 3600},
      {"null", 3600},
      {"18446744073709551615", 3600},
      {"9223372036854775807", 9223372036854775807},
  };
  for (const Case& c : cases) {
    const std::string body =
        c.expires_in == nullptr
            ? std::string(R"({"access_token":"a"})")
            : std::string(R"({"access_token":"a","expires_in":)") + c.expires_in + "}";
    server.handle("POST", kExchangeTarget, [body](const auto&) { return FakeReply{200, body}; });
    auto grant = client->exchange_device_token();
    ASSERT_TRUE(grant) << body << ": " << grant.error().message();
    EXPECT_EQ(grant->lifetime_secs, c.lifetime) << body;
  }
}

TEST_F(ExchangeTest, DeviceExpiryIsReplacedOnlyByAStringInASuccessfulReply) {
  struct Step {
    int status;
    std::string body;
    std::string expiry_after;
  };
  const Step steps[] = {
      {200, R"({"access_token":"a"})", ""},
      {200, R"({"access_token":"a","device_expires_at":"2030-01-01T00:00:00Z"})",
       "2030-01-01T00:00:00Z"},
      {200, R"({"access_token":"a"})", "2030-01-01T00:00:00Z"},
      {200, R"({"access_token":"a","device_expires_at":5})", "2030-01-01T00:00:00Z"},
      // No usable access token: the whole reply is refused, its expiry included.
      {200, R"({"access_token":7,"device_expires_at":"2031-01-01T00:00:00Z"})",
       "2030-01-01T00:00:00Z"},
      {500, R"({"device_expires_at":"2031-01-01T00:00:00Z"})", "2030-01-01T00:00:00Z"},
      {200, R"({"access_token":"","device_expires_at":""})", ""},
  };
  for (const Step& step : steps) {
    server.handle("POST", kExchangeTarget, [&](const auto&) {
      return FakeReply{step.status, step.body};
    });
    (void)client->exchange_device_token();
    EXPECT_EQ(client->device_expiry(), step.expiry_after) << step.body;
  }
}

TEST_F(ExchangeTest, FailuresGiveTheirFixedTextsOrPairingExpired) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> message;  // nullopt: PairingExpired
  };
  const Case cases[] = {
      {401, R"({"error":"revoked"})", std::nullopt},
      {403, R"({"message":1})", std::nullopt},
      {404, R"({"code":null})", std::nullopt},
      {404, "<html>not here</html>",
       "Tallyfern couldn't sign this device in right now (404 Not Found) — retrying"},
      {401, R"(["error"])",
       "Tallyfern couldn't sign this device in right now (401 Unauthorized) — retrying"},
      {401, R"({"detail":"x"})",
       "Tallyfern couldn't sign this device in right now (401 Unauthorized) — retrying"},
      {402, R"({"error":"x"})",
       "Tallyfern couldn't sign this device in right now (402 Payment Required) — retrying"},
      {500, R"({"error":"x"})",
       "Tallyfern couldn't sign this device in right now (500 Internal Server Error) — retrying"},
      {599, "",
       "Tallyfern couldn't sign this device in right now (599 <unknown status code>) — retrying"},
      {200, R"({"access_token":5})", "no access_token in exchange response"},
      {200, R"(["access_token"])", "no access_token in exchange response"},
  };
  for (const Case& c : cases) {
    server.handle("POST", kExchangeTarget, [&](const auto&) {
      return FakeReply{c.status, c.body};
    });
    auto grant = client->exchange_device_token();
    ASSERT_FALSE(grant) << c.body;
    // The service answered: whatever went wrong, it was reached.
    EXPECT_FALSE(has_kind(grant.error(), ErrorKind::ServiceUnreached)) << c.body;
    if (c.message) {
      EXPECT_EQ(grant.error().message(), *c.message) << c.body;
      EXPECT_FALSE(is_pairing_expired(grant.error()));
    } else {
      EXPECT_TRUE(is_pairing_expired(grant.error())) << c.status << " " << c.body;
      EXPECT_EQ(grant.error().debug_text(), "PairingExpired");
    }
  }
}

TEST_F(ExchangeTest, ABodyThatIsNotJsonFailsWithTheDecodingError) {
  server.reply("POST", kExchangeTarget, 200, "<html>");
  auto grant = client->exchange_device_token();
  ASSERT_FALSE(grant);
  EXPECT_NE(grant.error().message().find("decoding"), std::string::npos);
}

TEST(ExchangeReach, AnUnreachableServiceGivesTheConnectionText) {
  for (const std::string& api_base :
       {closed_base_url(), std::string("///"), std::string("api.tallyfern.invalid")}) {
    auto client = api_client_new(api_base, "t");
    auto grant = client->exchange_device_token();
    ASSERT_FALSE(grant) << api_base;
    EXPECT_EQ(grant.error().message(), kUnreachable) << api_base;
    ASSERT_NE(grant.error().cause(), nullptr);
    // Under the sign-in's own text the failure is still known as one the service never saw.
    EXPECT_TRUE(has_kind(grant.error(), ErrorKind::ServiceUnreached)) << api_base;
    // The cause is the client's own error; pairing shows only the outer text.
    EXPECT_EQ(pair_error_message(grant.error()), kUnreachable);
  }
}

TEST_F(ExchangeTest, TokenIsReusedUntilSixtySecondsBeforeItsExpiry) {
  testing::grant_numbered_tokens(server, /*expires_in=*/120);
  EXPECT_EQ(client->valid_access_token().value(), "access-1");
  EXPECT_EQ(client->valid_access_token().value(), "access-1");
  clock.advance(std::chrono::seconds(59));
  EXPECT_EQ(client->valid_access_token().value(), "access-1");
  clock.advance(std::chrono::seconds(1));  // exactly 60 seconds left
  EXPECT_EQ(client->valid_access_token().value(), "access-2");
  EXPECT_EQ(server.count("POST", kExchangeTarget), 2u);
}

// However long the service says a token lasts, it is cached for a year at most: a lifetime
// counted in seconds can be far more than the clock holds.
TEST(TokenCache, AHugeLifetimeIsCachedForAYearAtMost) {
  constexpr std::chrono::seconds kYear{365LL * 24 * 3600};
  for (const std::int64_t expires_in :
       {std::int64_t{9223372036854775807}, std::int64_t{10'000'000'000},
        std::int64_t{kYear.count() + 1}}) {
    FakeHttpServer server;
    ManualClock clock;
    auto client = testing::client_of(server, clock);
    testing::grant_numbered_tokens(server, expires_in);
    EXPECT_EQ(client->valid_access_token().value(), "access-1") << expires_in;
    clock.advance(kYear - std::chrono::seconds(61));
    EXPECT_EQ(client->valid_access_token().value(), "access-1") << expires_in;
    clock.advance(std::chrono::seconds(1));  // 60 seconds left of the year
    EXPECT_EQ(client->valid_access_token().value(), "access-2") << expires_in;
  }
}

// Token lifetimes are measured on the clock that goes on counting while the machine sleeps, so
// a token that ran out during a night's sleep is exchanged again at once.
TEST(BootClock, ReadsTheClockThatCountsTheTimeAsleep) {
  const auto boot_time = [] {
    timespec now{};
    EXPECT_EQ(clock_gettime(CLOCK_BOOTTIME, &now), 0);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  const auto before = boot_time();
  const auto read = BootClock::now().time_since_epoch();
  const auto after = boot_time();
  EXPECT_LE(before, read);
  EXPECT_LE(read, after);
}

TEST_F(ExchangeTest, AShortLivedTokenIsExchangedOnEveryCall) {
  testing::grant_numbered_tokens(server, /*expires_in=*/30);
  EXPECT_EQ(client->valid_access_token().value(), "access-1");
  EXPECT_EQ(client->valid_access_token().value(), "access-2");
}

TEST_F(ExchangeTest, AFailedRefreshKeepsTheCachedToken) {
  testing::grant_numbered_tokens(server, 3600);
  ASSERT_EQ(client->valid_access_token().value(), "access-1");
  server.reply("POST", kExchangeTarget, 502, "");
  EXPECT_FALSE(client->refresh_access_token());
  EXPECT_EQ(client->valid_access_token().value(), "access-1");
}

TEST_F(ExchangeTest, ARefreshRefusedAsExpiredDropsTheCachedToken) {
  testing::grant_numbered_tokens(server, 3600);
  ASSERT_EQ(client->valid_access_token().value(), "access-1");
  // The device was revoked on the web: its token from before is of no use any more.
  server.reply("POST", kExchangeTarget, 401, R"({"error":"device_revoked"})");
  auto refused = client->refresh_access_token();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is_pairing_expired(refused.error()));
  auto token = client->valid_access_token();
  ASSERT_FALSE(token);
  EXPECT_TRUE(is_pairing_expired(token.error()));
  EXPECT_EQ(server.count("POST", kExchangeTarget), 3u);
}

TEST_F(ExchangeTest, PairingExpiredPassesThroughTheTokenCalls) {
  server.reply("POST", kExchangeTarget, 401, R"({"error":"revoked"})");
  auto token = client->valid_access_token();
  ASSERT_FALSE(token);
  EXPECT_TRUE(is_pairing_expired(token.error()));
  EXPECT_EQ(token.error().message(),
            "this device is no longer signed in — the pairing expired or was revoked. Sign in "
            "again to keep tracking; your recorded time is saved and will sync.");
  EXPECT_EQ(pair_error_message(token.error()),
            "That pairing code isn't valid — it may have expired or already been used. Open "
            "tallyfern.com → Settings → Devices and copy a fresh one.");
}

class AuthorisedCallTest : public ExchangeTest {
 protected:
  static constexpr const char* kTarget = "/v1/hourly/c1/week-usage";
  void SetUp() override { testing::grant_numbered_tokens(server); }
};

TEST_F(AuthorisedCallTest, A401IsResentOnceWithAFreshToken) {
  server.reply("GET", kTarget, 401, "{}");
  server.reply("GET", kTarget, 200, R"({"logged_minutes":5})");
  auto totals = fetch_week_totals(*client, "c1");
  ASSERT_TRUE(totals) << totals.error().message();
  EXPECT_EQ(totals->week_minutes, 5);

  const auto sent = server.requests_to("GET", kTarget);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer access-1");
  EXPECT_EQ(sent[1].header("authorization"), "Bearer access-2");
  // Later calls use the refreshed token from the cache.
  server.reply("GET", kTarget, 200, "{}");
  ASSERT_TRUE(fetch_week_totals(*client, "c1"));
  EXPECT_EQ(server.requests_to("GET", kTarget).back().header("authorization"), "Bearer access-2");
  EXPECT_EQ(server.count("POST", kExchangeTarget), 2u);
}

TEST_F(AuthorisedCallTest, ASecond401IsFinal) {
  server.reply("GET", kTarget, 401, "{}");
  auto totals = fetch_week_totals(*client, "c1");
  ASSERT_FALSE(totals);
  EXPECT_EQ(totals.error().message(), "week totals failed (401 Unauthorized)");
  EXPECT_EQ(server.count("GET", kTarget), 2u);
}

TEST_F(AuthorisedCallTest, ARefreshRefusedAsExpiredEndsTheCall) {
  server.reply("GET", kTarget, 401, "{}");
  ASSERT_TRUE(client->valid_access_token());
  server.reply("POST", kExchangeTarget, 403, R"({"code":"device_revoked"})");
  auto totals = fetch_week_totals(*client, "c1");
  ASSERT_FALSE(totals);
  EXPECT_TRUE(is_pairing_expired(totals.error()));
  EXPECT_EQ(server.count("GET", kTarget), 1u);
}

TEST_F(AuthorisedCallTest, NothingIsSentWithoutAToken) {
  server.reply("POST", kExchangeTarget, 404, R"({"message":"unknown device"})");
  auto contracts = fetch_contracts(*client, std::nullopt);
  ASSERT_FALSE(contracts);
  EXPECT_TRUE(is_pairing_expired(contracts.error()));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(TypedFailures, AreFoundUnderContextMessages) {
  const Error blocked("x", Error::contract_blocked());
  EXPECT_EQ(blocked.message(), "x");
  EXPECT_TRUE(is_contract_blocked(blocked));
  EXPECT_FALSE(is_pairing_expired(blocked));

  const Error expired("pairing: outer", Error("middle", Error::pairing_expired()));
  EXPECT_TRUE(is_pairing_expired(expired));
  EXPECT_FALSE(is_contract_blocked(expired));
  EXPECT_EQ(pair_error_message(expired),
            "That pairing code isn't valid — it may have expired or already been used. Open "
            "tallyfern.com → Settings → Devices and copy a fresh one.");
  EXPECT_EQ(Error::contract_blocked().message(), "contract not accepting this time right now");
  EXPECT_EQ(Error::contract_blocked().debug_text(), "ContractBlocked");
}

}  // namespace
}  // namespace tallyfern
