/*
 * Tests the readers and writers that turn service JSON into records and records into request JSON.
 * Contracts, agencies, interval results, week totals, upload replies and error bodies are each
 * read with fallbacks for missing, mistyped or duplicated fields. Elements that cannot be read are
 * skipped or give an empty result instead of failing the whole reply. parse_reply_with_records
 * supplies the parsed replies where a repeated key or overly deep nesting must be caught. The
 * writers are checked for key order and for leaving out values that are not known.
 */
#include "api/records.h"

#include <gtest/gtest.h>

#include "api/endpoints.h"
#include "api/json_reading.h"

namespace tallyfern {
namespace {

using nlohmann::json;

// Splits the text of a JSON array into its elements, the input contract_from_api takes.
std::vector<json> values_of(const char* array_text) {
  const json parsed = json::parse(array_text);
  return {parsed.begin(), parsed.end()};
}

ContractSummary only_contract(const char* object_text,
                              const std::map<std::string, std::string>& agencies = {}) {
  // A fresh seen set for each call, so duplicate filtering never drops the single contract under
  // test.
  std::set<std::string> seen;
  auto contracts = contract_from_api({json::parse(object_text)}, agencies, seen);
  EXPECT_EQ(contracts.size(), 1u) << object_text;
  // Returns a default summary when nothing was read, so the caller's checks still run after the
  // failure is reported.
  return contracts.empty() ? ContractSummary{} : contracts.front();
}

// With only an id, every other field takes its fallback: a generic title, USD, active, no card on
// file and manual tracking on.
TEST(ContractFromApi, MinimalContractTakesEveryFallback) {
  ContractSummary expected;
  expected.id = "";
  expected.title = "Hourly engagement";
  expected.rate_cents = 0;
  expected.currency = "USD";
  expected.status = "active";
  expected.card_on_file = false;
  expected.is_manual_track = true;
  EXPECT_EQ(only_contract(R"({"id":""})"), expected);
}

TEST(ContractFromApi, FieldFallbacks) {
  struct Case {
    const char* contract;
    std::function<void(const ContractSummary&)> check;
  };
  const Case cases[] = {
      {R"({"id":"a","gig_title":5,"title":"","gig":"Logo"})",
       [](const auto& c) { EXPECT_EQ(c.title, ""); }},
      {R"({"id":"a","gig":"Logo","buyer_name":"Ann"})",
       [](const auto& c) { EXPECT_EQ(c.title, "Logo"); }},
      {R"({"id":"a","buyer_name":"Ann"})", [](const auto& c) { EXPECT_EQ(c.title, "Ann"); }},
      {R"({"id":"a","rate_cents":12.5})", [](const auto& c) { EXPECT_EQ(c.rate_cents, 0); }},
      {R"({"id":"a","rate_cents":-300})", [](const auto& c) { EXPECT_EQ(c.rate_cents, -300); }},
      {R"({"id":"a","rate_cents":18446744073709551615})",
       [](const auto& c) { EXPECT_EQ(c.rate_cents, 0); }},
      {R"({"id":"a","rate_cents":"100"})", [](const auto& c) { EXPECT_EQ(c.rate_cents, 0); }},
      {R"({"id":"a","weekly_hour_cap":40})",
       [](const auto& c) { EXPECT_EQ(c.weekly_hour_cap, 40); }},
      {R"({"id":"a","currency":"","status":""})",
       [](const auto& c) {
         EXPECT_EQ(c.currency, "");
         EXPECT_EQ(c.status, "");
       }},
      {R"({"id":"a","currency":"EUR","status":"paused","current_week_id":"w9"})",
       [](const auto& c) {
         EXPECT_EQ(c.currency, "EUR");
         EXPECT_EQ(c.status, "paused");
         EXPECT_EQ(c.current_week_id, "w9");
       }},
      {R"({"id":"a","is_manual_track":null})",
       [](const auto& c) { EXPECT_TRUE(c.is_manual_track); }},
      {R"({"id":"a","is_manual_track":"false"})",
       [](const auto& c) { EXPECT_TRUE(c.is_manual_track); }},
      {R"({"id":"a","is_manual_track":false})",
       [](const auto& c) { EXPECT_FALSE(c.is_manual_track); }},
      {R"({"id":"a","card_on_file":"true"})", [](const auto& c) { EXPECT_FALSE(c.card_on_file); }},
      {R"({"id":"a","card_on_file":true})", [](const auto& c) { EXPECT_TRUE(c.card_on_file); }},
      {R"({"id":"a","agency_id":"g1","agency":"Blue"})",
       [](const auto& c) { EXPECT_EQ(c.agency_name, "Blue Team"); }},
      {R"({"id":"a","agency_id":"g2","agency":{"name":7}})",
       [](const auto& c) { EXPECT_EQ(c.agency_name, ""); }},
      {R"({"id":"a","agency_id":"g1","agency":{"name":1,"display_name":"","slug":"s"}})",
       [](const auto& c) { EXPECT_EQ(c.agency_name, ""); }},
      {R"({"id":"a","agency":{"slug":"blue-team"}})",
       [](const auto& c) { EXPECT_EQ(c.agency_name, "blue-team"); }},
  };
  const std::map<std::string, std::string> agencies = {{"g1", "Blue Team"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contract);
    c.check(only_contract(c.contract, agencies));
  }
}

TEST(ContractFromApi, SkipsValuesWithoutStringIdAndKeepsFirstOfEachId) {
  std::set<std::string> seen;
  const std::map<std::string, std::string> no_agencies;
  // The number, the element without an id and the numeric id are skipped. The second "a" is
  // dropped because the first is kept.
  auto own = contract_from_api(values_of(R"([{"id":"a","title":"first a"},1,{"title":"x"},{"id":7},
                    {"id":"b","title":"own b"},{"id":"a","title":"second a"}])"),
                               no_agencies, seen);
  // The same seen set is passed on, so "b", already taken from the own list, is dropped from the
  // agency list.
  auto agency = contract_from_api(
      values_of(R"([{"id":"b","title":"agency b"},{"id":"c","title":"c"}])"), no_agencies, seen);
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].title, "first a");
  EXPECT_EQ(own[1].title, "own b");
  ASSERT_EQ(agency.size(), 1u);
  EXPECT_EQ(agency[0].id, "c");
}

TEST(ContractSummaryJson, KeysInRecordOrder) {
  ContractSummary c;
  c.id = "a";
  c.title = "T";
  c.rate_cents = 2500;
  c.currency = "USD";
  c.status = "active";
  c.weekly_hour_cap = 10;
  c.card_on_file = true;
  // Keys follow the record's field order, not alphabetical order; unset agency and week fields are
  // written as empty strings.
  EXPECT_EQ(contract_summary_to_json(c).dump(),
            R"({"id":"a","title":"T","rate_cents":2500,"currency":"USD","status":"active",)"
            R"("agency_id":"","agency_name":"","weekly_hour_cap":10,"card_on_file":true,)"
            R"("is_manual_track":true,"current_week_id":""})");
}

TEST(AgencyDeserialize, SkipsUnreadableElementsOneByOne) {
  // Each element is judged alone. Kept: an object with an extra key, a three-element array, and an
  // object with an unusual role. Dropped: a numeric id, a two-element array, a repeated id key and
  // a missing role.
  auto reply = parse_reply_with_records(
      R"({"data":[{"id":"1","name":"A","my_role":"owner","extra":true},
                  {"id":2,"name":"B","my_role":"admin"},
                  ["3","C","admin"],
                  ["4","D"],
                  {"id":"5","name":"E","my_role":"owner","id":"6"},
                  {"id":"7","name":"F"},
                  {"id":"8","name":"G","my_role":"member"}]})");
  ASSERT_TRUE(reply);
  const auto agencies = agency_deserialize((*reply)["data"]);
  const std::vector<Agency> expected = {
      {"1", "A", "owner"}, {"3", "C", "admin"}, {"8", "G", "member"}};
  EXPECT_EQ(agencies, expected);
}

TEST(IntervalResultReading, ObjectOrThreeElementArray) {
  struct Case {
    const char* text;
    bool readable;
    std::optional<std::string> error;
  };
  // The id must be a string and appear once; the error must be a string, null or absent. The array
  // form needs exactly three elements, and the third is not checked.
  const Case cases[] = {
      {R"({"client_interval_id":"c","error":null,"log":{}})", true, std::nullopt},
      {R"({"client_interval_id":"c"})", true, std::nullopt},
      {R"({"client_interval_id":"c","error":"duplicate"})", true, "duplicate"},
      {R"({"client_interval_id":"c","error":5})", false, std::nullopt},
      {R"({"error":"x"})", false, std::nullopt},
      {R"({"client_interval_id":"c","client_interval_id":"d"})", false, std::nullopt},
      {R"(["c",null,null])", true, std::nullopt},
      {R"(["c","late",{"a":1}])", true, "late"},
      {R"(["c","late"])", false, std::nullopt},
      {R"("c")", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // The result sits inside the reply, where a repeated key can still be seen.
    auto reply = parse_reply_with_records(std::string(R"({"results":[)") + c.text + "]}");
    ASSERT_TRUE(reply) << c.text;
    auto result = interval_result_from_json((*reply)["results"][0]);
    EXPECT_EQ(result.has_value(), c.readable) << c.text;
    if (result) {
      EXPECT_EQ(result->client_interval_id, "c");
      EXPECT_EQ(result->error, c.error) << c.text;
    }
  }
}

TEST(ReplyParsing, RefusesNestingFarDeeperThanAnyReply) {
  const auto nested = [](int depth) {
    return R"({"data":[{"id":"a","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}]}";
  };
  // Three levels of the reply itself plus the nested arrays.
  const std::string deepest_kept = nested(kMaxReplyNesting - 3);
  EXPECT_TRUE(parse_reply_with_records(deepest_kept));
  EXPECT_TRUE(decode_json_body(HttpResponse{200, deepest_kept}));
  // So deep that copying the parsed value would exhaust a thread's stack.
  for (const std::string& text : {nested(kMaxReplyNesting - 2), nested(200000)}) {
    // One level past the limit and a very deep text fail the same way as text that is not JSON.
    EXPECT_EQ(parse_reply_with_records(text).error().message(),
              "error decoding response body: not valid JSON");
    EXPECT_EQ(decode_json_body(HttpResponse{200, text}).error().message(),
              "error decoding response body: not valid JSON");
  }
}

TEST(WeekTotalsReading, IntegersOnlyWithFallbacks) {
  // today_minutes written as 12.0 is not an integer and falls back to 0, and a missing
  // remaining_minutes becomes -1. The written keys drop the service's names for the record's own.
  EXPECT_EQ(week_totals_to_json(
                week_totals_from_api(json::parse(
                    R"({"logged_minutes":95,"today_minutes":12.0,"effective_cap_hours":20})")))
                .dump(),
            R"({"week_minutes":95,"today_minutes":0,"cap_hours":20,"remaining_minutes":-1})");
  // Zero and negative remaining minutes are real values, not replaced by the -1 fallback.
  EXPECT_EQ(week_totals_from_api(json::parse(R"({"remaining_minutes":0})")).remaining_minutes, 0);
  EXPECT_EQ(week_totals_from_api(json::parse(R"({"remaining_minutes":-30})")).remaining_minutes,
            -30);
  // A reply that is not an object gives the default totals.
  EXPECT_EQ(week_totals_from_api(json::parse("[]")), WeekTotals{});
}

TEST(UploadReply, PicksTheFileReference) {
  struct Case {
    const char* reply;
    std::optional<std::string> ref;
  };
  // A string id wins over file_id in either key order, even when empty. Failing those, path is
  // used, then the first file's url and then its key. An empty or non-array files list gives no
  // reference.
  const Case cases[] = {
      {R"({"id":"f1"})", "f1"},
      {R"({"id":12,"file_id":"f2"})", "f2"},
      {R"({"file_id":"f2","id":"f1"})", "f1"},
      {R"({"id":"","url":"u"})", ""},
      {R"({"path":"p"})", "p"},
      {R"({"files":[{"url":"https://cdn/x.png","key":"k"}]})", "https://cdn/x.png"},
      {R"({"files":[{"id":3,"key":"k"}]})", "k"},
      {R"({"files":[]})", std::nullopt},
      {R"({"files":{"id":"x"}})", std::nullopt},
      {R"(["id"])", std::nullopt},
      {R"({"name":"x"})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_ref_from_upload_reply(json::parse(c.reply)), c.ref) << c.reply;
  }
}

TEST(ServerErrorMessage, PicksTheServiceText) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {403, R"({"message":"nope"})",
       "not allowed to log to this contract — accept the assignment on the web first"},
      {422, R"({"error":{"message":"  "},"message":"Too late"})", "Too late"},
      {422, R"({"error":{"message":" Week closed \n"}})", "Week closed"},
      {422, R"({"error":{"message":"","code":"week_closed"}})", "week_closed"},
      {422, R"({"error":"closed"})", "closed"},
      {422, R"({"error":{},"code":"c"})", "c"},
      {422, R"({"message":"\u00a0"})", "the server refused this (422 Unprocessable Entity)"},
      {500, "oops", "the server refused this (500 Internal Server Error)"},
      {409, "", "the server refused this (409 Conflict)"},
      {599, "[]", "the server refused this (599 <unknown status code>)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server_error_message(c.status, c.body), c.text) << c.body;
  }
}

TEST(IntervalBody, KeysSortedAndScreenshotOnlyWhenKnown) {
  PendingInterval row;
  row.client_id = "id-1";
  row.contract_id = "c1";
  row.started_at = "2026-01-05T09:00:00+00:00";
  row.ended_at = "2026-01-05T09:10:00+00:00";
  row.worked_on = "2026-01-05";
  row.minutes = 10;
  row.memo = "m";
  row.activity_pct = 55;
  row.keystrokes = 3;
  row.mouse_clicks = 4;
  row.source = "tracker";
  // Keys are sorted at both levels, the interval's id is sent as client_interval_id and source
  // sits beside the list. contract_id is not in the body, and no screenshot key appears without a
  // reference.
  EXPECT_EQ(interval_request_body(row, std::nullopt).dump(),
            R"({"intervals":[{"activity_pct":55,"client_interval_id":"id-1",)"
            R"("ended_at":"2026-01-05T09:10:00+00:00","keystrokes":3,"memo":"m","minutes":10,)"
            R"("mouse_clicks":4,"started_at":"2026-01-05T09:00:00+00:00",)"
            R"("worked_on":"2026-01-05"}],"source":"tracker"})");
  EXPECT_EQ(interval_request_body(row, "ref")["intervals"][0]["screenshot_file_id"], "ref");
}

}  // namespace
}  // namespace tallyfern
