/*
 * Checks the endpoint functions against a fake service: the target, headers and body each call
 * sends, how replies are read into records, and how failures turn into messages and error kinds.
 * The fixture's server answers the token exchange with numbered tokens. So the first authorized
 * call carries "Bearer access-1", and each later exchange takes the next number. Each test sets
 * replies per method and target before calling, then inspects the requests the server recorded.
 */
#include "api/endpoints.h"

#include <gtest/gtest.h>

#include <regex>

#include "api_test_support.h"

namespace tallyfern {
namespace {

using testing::FakeHttpServer;
using testing::ManualClock;

class EndpointsTest : public ::testing::Test {
 protected:
  // Numbered tokens make every exchange visible in the authorization header: "access-1" for the
  // first token, "access-2" after one refresh.
  void SetUp() override { testing::grant_numbered_tokens(server); }

  FakeHttpServer server;
  ManualClock clock;
  // Built during member initialization, before SetUp runs. It relies on server and clock being
  // declared above it, because members are constructed in declaration order.
  std::shared_ptr<ApiClient> client = testing::client_of(server, clock);
};

TEST_F(EndpointsTest, OwnAndAgencyContractListsUseTheirQueries) {
  // The own list asks for actionable contracts, and the agency list replaces that filter with
  // agency_id; the two targets differ only there.
  server.reply("GET", "/v1/hourly?role=seller&status=active&actionable=1", 200,
               R"({"data":[{"id":"x"},{"id":"y"}]})");
  server.reply("GET", "/v1/hourly?role=seller&status=active&agency_id=g%201", 200,
               R"({"data":[{"id":"z"}]})");
  auto own = fetch_contracts(*client, std::nullopt);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->size(), 2u);
  EXPECT_EQ(
      server.requests_to("GET", "/v1/hourly?role=seller&status=active&actionable=1")[0].header(
          "authorization"),
      "Bearer access-1");
  // The agency id goes into the query as it is, neither encoded nor decoded.
  auto agency = fetch_contracts(*client, std::string("g%201"));
  ASSERT_TRUE(agency) << agency.error().message();
  EXPECT_EQ(agency->size(), 1u);

  // The same target now fails, to show the message pairs the operation name with the status code
  // and its reason phrase.
  server.reply("GET", "/v1/hourly?role=seller&status=active&actionable=1", 502, "");
  auto failed = fetch_contracts(*client, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "list contracts failed (502 Bad Gateway)");
}

TEST_F(EndpointsTest, ContractListWithoutDataArrayIsEmpty) {
  const std::string target = "/v1/hourly?role=seller&status=active&actionable=1";
  // A data member that is an object or null, a missing data member and a top-level array all read
  // as an empty list rather than an error.
  for (const char* body : {R"({"data":{}})", R"({})", R"([1,2])", R"({"data":null})"}) {
    server.reply("GET", target, 200, body);
    auto contracts = fetch_contracts(*client, std::nullopt);
    ASSERT_TRUE(contracts) << body;
    EXPECT_TRUE(contracts->empty()) << body;
    // Cleared so the next body is the only reply set for this target.
    server.clear("GET", target);
  }
  // Only a body that is not JSON at all makes the list fail.
  server.reply("GET", target, 200, "not json");
  EXPECT_FALSE(fetch_contracts(*client, std::nullopt));
}

TEST_F(EndpointsTest, AgenciesAreReadAsRecords) {
  // The element with a numeric id is dropped and the three-element array is read as a record,
  // which leaves two agencies, the second with id "3".
  server.reply("GET", "/v1/agencies/mine", 200,
               R"({"data":[{"id":"1","name":"A","my_role":"owner"},
                           {"id":2,"name":"B","my_role":"admin"},["3","C","admin"]]})");
  auto agencies = fetch_agencies(*client);
  ASSERT_TRUE(agencies);
  ASSERT_EQ(agencies->size(), 2u);
  EXPECT_EQ((*agencies)[1].id, "3");

  server.reply("GET", "/v1/agencies/mine", 500, "{}");
  auto failed = fetch_agencies(*client);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "list agencies failed (500 Internal Server Error)");
}

TEST_F(EndpointsTest, WeekTotalsFailureNamesTheStatus) {
  server.reply("GET", "/v1/hourly/c1/week-usage", 404, "{}");
  auto totals = fetch_week_totals(*client, "c1");
  ASSERT_FALSE(totals);
  EXPECT_EQ(totals.error().message(), "week totals failed (404 Not Found)");
}

TEST_F(EndpointsTest, CardAndManualTimeRequests) {
  // A 204 with an empty body still counts as success.
  server.reply("POST", "/v1/hourly/c1/card/request", 204, "");
  server.reply("POST", "/v1/hourly/c1/manual-track-requests", 201, "{}");
  EXPECT_TRUE(send_card_request(*client, "c1"));
  EXPECT_TRUE(send_manual_track_request(*client, "c1"));
  // The card request sends an empty JSON object, and the manual request sends a reason that is an
  // empty string.
  EXPECT_EQ(server.requests_to("POST", "/v1/hourly/c1/card/request")[0].body, "{}");
  const auto manual = server.requests_to("POST", "/v1/hourly/c1/manual-track-requests");
  EXPECT_EQ(manual[0].body, R"({"reason":""})");
  EXPECT_EQ(manual[0].header("content-type"), "application/json");

  // These replies replace the earlier ones for the same targets, so the next calls see the
  // refusals.
  server.reply("POST", "/v1/hourly/c1/card/request", 403, "{}");
  server.reply("POST", "/v1/hourly/c1/manual-track-requests", 422,
               R"({"error":{"message":"Already requested"}})");
  auto card = send_card_request(*client, "c1");
  ASSERT_FALSE(card);
  // A 403 gets a fixed text no matter what the body says, while the 422 below passes on the
  // service's own error message.
  EXPECT_EQ(card.error().message(),
            "not allowed to log to this contract — accept the assignment on the web first");
  auto manual_refused = send_manual_track_request(*client, "c1");
  ASSERT_FALSE(manual_refused);
  EXPECT_EQ(manual_refused.error().message(), "Already requested");
}

TEST_F(EndpointsTest, ManualTrackRequestIsResentWithTheFreshToken) {
  // The 401 makes the client exchange the device token again, which yields "access-2", and send
  // the same body once more.
  server.reply("POST", "/v1/hourly/c1/manual-track-requests", 401, "{}");
  server.reply("POST", "/v1/hourly/c1/manual-track-requests", 200, "{}");
  ASSERT_TRUE(send_manual_track_request(*client, "c1"));
  const auto sent = server.requests_to("POST", "/v1/hourly/c1/manual-track-requests");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("authorization"), "Bearer access-2");
  EXPECT_EQ(sent[1].body, R"({"reason":""})");
}

TEST_F(EndpointsTest, ScreenshotUploadIsOneExactMultipartPart) {
  std::vector<std::uint8_t> png(1000);
  // Bytes from 0 to 255 in a repeating pattern, so the test can check that the body carries raw
  // binary unaltered.
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<std::uint8_t>(i * 7);
  server.reply("POST", "/v1/files?folder=tracker", 200, R"({"id":"file-9"})");

  auto ref = upload_screenshot_file(*client, png);
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(*ref, "file-9");

  const auto sent = server.requests_to("POST", "/v1/files?folder=tracker");
  ASSERT_EQ(sent.size(), 1u);
  const std::string content_type = sent[0].header("content-type");
  std::smatch match;
  // The boundary is four groups of 16 lowercase hex digits joined by hyphens: 4 × 16 + 3 = 67
  // characters.
  const std::regex form("multipart/form-data; boundary=([0-9a-f]{16}(-[0-9a-f]{16}){3})");
  ASSERT_TRUE(std::regex_match(content_type, match, form)) << content_type;
  const std::string boundary = match[1];
  ASSERT_EQ(boundary.size(), 67u);

  const std::string part_header =
      "Content-Disposition: form-data; name=\"file\"; filename=\"screenshot.png\"\r\n"
      "Content-Type: image/png";
  EXPECT_EQ(part_header.size(), 95u);
  const std::string expected = "--" + boundary + "\r\n" + part_header + "\r\n\r\n" +
                               std::string(png.begin(), png.end()) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(sent[0].body, expected);
  EXPECT_EQ(sent[0].body.size(), 1245u);
  EXPECT_EQ(sent[0].header("content-length"), "1245");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer access-1");
}

TEST_F(EndpointsTest, EveryUploadHasAFreshBoundary) {
  const std::vector<std::uint8_t> png = {1, 2, 3};
  const HttpRequest first = upload_screenshot(png, "u", "t");
  const HttpRequest second = upload_screenshot(png, "u", "t");
  // Identical input must still give a different first header value, so the boundary is drawn anew
  // for each request.
  EXPECT_NE(first.headers[0].value, second.headers[0].value);
  // The framing around the image is 1245 − 1000 = 245 bytes, whatever the image size, because the
  // boundary length is fixed.
  EXPECT_EQ(first.body->size(), png.size() + 245);
}

TEST_F(EndpointsTest, UploadFailures) {
  const std::vector<std::uint8_t> png = {1};
  server.reply("POST", "/v1/files?folder=tracker", 413, "{}");
  auto refused = upload_screenshot_file(*client, png);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "screenshot upload failed (413 Payload Too Large)");

  // A 200 reply with no usable reference fails too, with its own message.
  server.reply("POST", "/v1/files?folder=tracker", 200, R"({"files":[]})");
  auto no_ref = upload_screenshot_file(*client, png);
  ASSERT_FALSE(no_ref);
  EXPECT_EQ(no_ref.error().message(), "no file ref in upload response");
}

// Which failed uploads and posts could be an outage: every status that does not say that the
// request itself is wrong.
TEST_F(EndpointsTest, FailureStatusesThatMayMeanTheServiceCannotTakeTheRequestNow) {
  struct Case {
    int status;
    bool unavailable;
  };
  // 500 to 599 and 408, 425 and 429 count as unavailable; every other 4xx, and 302 and 600 outside
  // both ranges, do not.
  const Case cases[] = {
      {500, true},  {501, true},  {502, true},  {503, true},  {504, true},  {507, true},
      {599, true},  {408, true},  {425, true},  {429, true},  {400, false}, {401, false},
      {404, false}, {409, false}, {413, false}, {422, false}, {302, false}, {600, false},
  };
  const std::vector<std::uint8_t> png = {1};
  // Only the ids matter here: contract_id picks the target path, and client_id is what the body
  // names the interval by.
  PendingInterval row;
  row.client_id = "x";
  row.contract_id = "c1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server.reply("POST", "/v1/files?folder=tracker", c.status, "{}");
    auto upload = upload_screenshot_file(*client, png);
    ASSERT_FALSE(upload);
    EXPECT_EQ(has_kind(upload.error(), ErrorKind::ServiceUnavailable), c.unavailable);

    server.reply("POST", "/v1/hourly/c1/intervals", c.status, "{}");
    auto post = post_interval(*client, row, std::nullopt);
    // A final refusal (4xx but for 401, 408, 409, 425 and 429) answers the interval for good.
    if (post) continue;
    EXPECT_EQ(has_kind(post.error(), ErrorKind::ServiceUnavailable), c.unavailable);
  }
}

}  // namespace
}  // namespace tallyfern
