/*
 * Unit tests for small shared helpers: UTC time text, base64, version-4 UUIDs, error kinds found
 * through nested context, exceptions caught around a task step, HTTP status text, environment
 * defaults, a one-permit notifier and compact JSON text. Each test drives one helper with a table
 * of inputs and compares exact outputs. No helper's state carries from one test into another,
 * except the environment, whose variables each case first sets up through ScopedEnv.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/env.h"
#include "common/error.h"
#include "common/http_status.h"
#include "common/json_text.h"
#include "common/notifier.h"
#include "common/task.h"
#include "common/time_text.h"
#include "common/uuid.h"
#include "support/scoped_env.h"

namespace tallyfern {
namespace {

using namespace std::chrono;

// Builds a time as a UTC midnight plus an offset, so cases can name each sub-second part exactly.
SystemTime at(sys_days day, nanoseconds offset) {
  return SystemTime(day) + offset;
}

// Trailing zeros are dropped in groups of three digits: 500 ms gives ".500", 1500 µs gives
// ".001500", 7 ns needs all nine digits, and a whole second gets no fraction at all.
TEST(TimeText, FractionUsesTheFewestExactDigits) {
  const sys_days day = 2026y / December / 14;
  struct Case {
    nanoseconds offset;
    const char* text;
  };
  const std::vector<Case> cases = {
      {hours(8) + minutes(5) + seconds(9), "2026-12-14T08:05:09+00:00"},
      {seconds(9) + milliseconds(500), "2026-12-14T00:00:09.500+00:00"},
      {seconds(9) + microseconds(1500), "2026-12-14T00:00:09.001500+00:00"},
      {seconds(9) + nanoseconds(7), "2026-12-14T00:00:09.000000007+00:00"},
      {hours(23) + minutes(59) + seconds(59) + nanoseconds(999'999'999),
       "2026-12-14T23:59:59.999999999+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_utc(at(day, c.offset)), c.text);
  }
}

// The date is taken in UTC: 23:59 on the leap day stays on the 29th.
TEST(TimeText, WorkedOnIsTheUtcDate) {
  EXPECT_EQ(worked_on(at(sys_days(2024y / February / 29), hours(23) + minutes(59))), "2024-02-29");
  EXPECT_EQ(worked_on(at(sys_days(1999y / January / 1), seconds(0))), "1999-01-01");
}

// Covers the empty input and each padding count: one byte ends in two '=', two bytes in one, three
// bytes in none; the last case checks the two non-alphanumeric characters of the standard
// alphabet.
TEST(Base64, StandardAlphabetWithPadding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff\xfe", "+//+"},
  };
  for (const auto& [plain, encoded] : cases) {
    const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64_encode(bytes), encoded) << plain;
  }
}

TEST(Uuid, VersionFourLowerCase) {
  // The 4 opening the third group and the 8, 9, a or b opening the fourth are the version and
  // variant; upper-case hex would fail the match.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = new_uuid_v4();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  // Two calls differing only rules out a fixed answer; it does not measure randomness.
  EXPECT_NE(a, new_uuid_v4());
}

// has_kind looks down the chain of context errors, so a kind two levels deep is found, while a
// plain message has no kind.
TEST(Error, TypedFailuresAreFoundThroughContext) {
  const Error blocked("the service says no", Error::contract_blocked());
  EXPECT_EQ(blocked.message(), "the service says no");
  EXPECT_TRUE(has_kind(blocked, ErrorKind::ContractBlocked));
  EXPECT_FALSE(has_kind(blocked, ErrorKind::PairingExpired));

  const Error deep("sync: x", Error("upload: y", Error::pairing_expired()));
  EXPECT_TRUE(has_kind(deep, ErrorKind::PairingExpired));
  EXPECT_EQ(Error::pairing_expired().debug_text(), "PairingExpired");
  EXPECT_EQ(Error::contract_blocked().message(), "contract not accepting this time right now");
  EXPECT_FALSE(has_kind(Error("plain"), ErrorKind::ContractBlocked));
  // debug_text quotes and escapes a plain message, and shows an invalid byte as the replacement
  // character.
  EXPECT_EQ(Error("say \"hi\"").debug_text(), R"("say \"hi\"")");
  EXPECT_EQ(Error("bad \xFF byte").debug_text(), "\"bad \uFFFD byte\"");
}

// run_task_step gives nothing when the step returns and a text when it throws: what() for standard
// exceptions, the json library's included, and "unknown exception" when a non-exception value is
// thrown.
TEST(TaskStep, WhatEscapesAStepIsCaughtAndDescribed) {
  struct Case {
    const char* name;
    std::function<void()> step;
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"ends normally", [] {}, std::nullopt},
      {"standard exception", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"library exception", [] { (void)nlohmann::json(std::string("\xFF")).dump(); },
       "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF"},
      {"allocation failure", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_task_step(c.step), c.failure) << c.name;
  }
}

// A code with no standard reason keeps its number and gets a placeholder in place of the reason.
TEST(HttpStatus, StandardFormOrUnknown) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(502), "502 Bad Gateway");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

// set_env_default sets a variable only when it is absent and only then records the name; a later
// call never overwrites, and an empty value counts as present.
TEST(EnvDefault, SetsAndRecordsOnlyWhatWasAbsent) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
    bool recorded;
  };
  const Case cases[] = {
      {"TALLYFERN_TEST_ABSENT", std::nullopt, "ours", true},
      {"TALLYFERN_TEST_PRESENT", "users", "users", false},
      {"TALLYFERN_TEST_EMPTY", "", "", false},  // an empty value is still the user's choice
  };
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  // Each variable is first put in its case's starting state: unset for nullopt, otherwise set to
  // the given text.
  for (const Case& c : cases) env.push_back(std::make_unique<testing::ScopedEnv>(c.name, c.before));
  for (const Case& c : cases) set_env_default(c.name, "ours");
  for (const Case& c : cases) set_env_default(c.name, "again");  // the first value stands
  const std::vector<std::string> recorded = env_defaults_applied();
  for (const Case& c : cases) {
    EXPECT_EQ(env_var(c.name), c.after) << c.name;
    EXPECT_EQ(std::ranges::count(recorded, c.name), c.recorded ? 1 : 0) << c.name;
  }
}

// notify stores at most one permit: two calls before a wait let one wait end at once and the next
// one time out.
TEST(Notifier, StoresAtMostOnePermit) {
  Notifier notifier;
  notifier.notify();
  notifier.notify();
  EXPECT_TRUE(notifier.wait_for(seconds(5)));         // the stored permit ends the wait at once
  EXPECT_FALSE(notifier.wait_for(milliseconds(20)));  // the second notification added nothing

  // A thread notifies after 20 ms to show that a call already waiting is woken; the 30 s bound
  // only catches a hang.
  std::thread waker([&] {
    std::this_thread::sleep_for(milliseconds(20));
    notifier.notify();
  });
  EXPECT_TRUE(notifier.wait_for(seconds(30)));
  waker.join();
}

}  // namespace
}  // namespace tallyfern

namespace tallyfern {
namespace {

// compact_json_text must match dump with no indent, no ASCII escaping and invalid UTF-8 replaced,
// across scalars, escapes, control and invalid bytes, nesting and insertion-ordered keys.
TEST(JsonText, WritesWhatTheLibraryWrites) {
  const std::vector<nlohmann::ordered_json> cases = {
      nullptr,
      true,
      -12,
      18446744073709551615ull,
      2.5,
      "plain text",
      "quote \" backslash \\ slash /",
      "control \x01\n\t and DEL \x7f",
      "caf\xC3\xA9 \xE2\x80\xA8 </script>",
      "broken \xFF\xFE utf-8",
      nlohmann::ordered_json::array({1, "a", nlohmann::ordered_json::object()}),
      {{"z", 1}, {"a", {{"nested", "data:image/png;base64,AAAA"}}}, {"k\"ey", nullptr}},
  };
  for (const auto& value : cases) {
    EXPECT_EQ(compact_json_text(value),
              value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  // A plain nlohmann::json holds its keys sorted, so the text comes out sorted whatever order the
  // literal used.
  const nlohmann::json sorted = {{"b", 1}, {"a", "x"}};
  EXPECT_EQ(compact_json_text(sorted), R"({"a":"x","b":1})");
}

}  // namespace
}  // namespace tallyfern
