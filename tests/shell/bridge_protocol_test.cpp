/*
 * Checks the text protocol between the page and the shell. It covers parsing one call or a batch
 * of calls into requests, writing replies and event payloads as JSON text, and the injected bridge
 * script. It also covers ReplyCache, which tags each value sent under a cache key. When the page
 * names the tag it holds, the cache answers a repeat with "same" and a changed list with a patch.
 */
#include "shell/bridge_protocol.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/json_text.h"
#include "shell/reply_cache.h"

namespace tallyfern {
namespace {

using nlohmann::json;

TEST(BridgeMessages, ReadsNameAndArgumentsOrBytes) {
  // "args" becomes the JSON arguments as given; an empty string value is kept.
  Result<BridgeRequest> call =
      parse_bridge_message(R"({"cmd":"start_tracking","args":{"contractId":"c1","memo":""}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "start_tracking");
  EXPECT_EQ(std::get<json>(call->arguments), (json{{"contractId", "c1"}, {"memo", ""}}));

  // Without "args" the arguments are an empty object, not null.
  Result<BridgeRequest> bare = parse_bridge_message(R"({"cmd":"status"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<json>(bare->arguments), json::object());

  // "bytes" gives a byte vector in place of JSON arguments.
  Result<BridgeRequest> bytes = parse_bridge_message(R"({"cmd":"pair","bytes":[0,255,7]})");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes->arguments),
            (std::vector<std::uint8_t>{0, 255, 7}));
}

TEST(BridgeMessages, RefusesMalformedMessages) {
  // Each text breaks a different rule: not JSON, not an object, no "cmd", a non-string "cmd", or
  // "bytes" that is not an array of integers from 0 to 255. Every one gives the same message.
  for (const char* text :
       {"", "not json", "[]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"x","bytes":[256]})",
        R"({"cmd":"x","bytes":[-1]})", R"({"cmd":"x","bytes":"abc"})"}) {
    Result<BridgeRequest> call = parse_bridge_message(text);
    ASSERT_FALSE(call) << text;
    EXPECT_EQ(call.error().message(), "malformed IPC message");
  }
}

// A value's reply as the shell writes it for a call it does not cache.
std::string value_reply(const nlohmann::ordered_json& value) {
  // nullopt means no tag, so the reply has the plain ok and value form.
  return value_reply_text(std::nullopt, compact_json_text(value));
}

TEST(BridgeReplies, CarryTheValueOrTheErrorTextIntact) {
  // ordered_json keeps keys in insertion order, which is why the expected text has zeta before
  // alpha.
  nlohmann::ordered_json value{{"zeta", 1}, {"alpha", nullptr}};
  EXPECT_EQ(value_reply(value), R"({"ok":true,"value":{"zeta":1,"alpha":null}})");
  EXPECT_EQ(value_reply(nullptr), R"({"ok":true,"value":null})");
  const json reply = json::parse(error_reply_text("Waiting to sync — \"quoted\"\n"));
  EXPECT_EQ(reply, (json{{"ok", false}, {"error", "Waiting to sync — \"quoted\"\n"}}));
  // The name goes in as given, so its trailing space doubles the gap before "not found".
  EXPECT_EQ(command_not_found("Status "), "Command Status  not found");
}

TEST(BridgeReplies, InvalidUtf8IsReplacedInsteadOfAbortingTheReply) {
  const std::string broken = "bad \xff\xfe text";
  const json reply = json::parse(value_reply(broken));
  // Each of the two invalid bytes becomes its own three-byte sequence, and the text around them is
  // kept.
  EXPECT_EQ(reply["value"], "bad \xEF\xBF\xBD\xEF\xBF\xBD text");
  // The error reply and the event payload stay parseable JSON for the same broken input.
  EXPECT_NO_THROW(json::parse(error_reply_text(broken)));
  EXPECT_NO_THROW(json::parse(event_payload_text(json{{"memo", broken}})));
}

TEST(EventPayloads, SurviveQuotesScriptEndTagsAndLineSeparators) {
  const json payload{{"type", "event"},
                     {"data",
                      {{"memo", "say \"hi\" </script><script>alert(1)</script>"},
                       {"sep", "a\u2028b\u2029c"},
                       {"back", "\\ '"}}}};
  const std::string text = event_payload_text(payload);
  // Parsing the text back gives the same value, so the escaping changed nothing that the page
  // would read.
  EXPECT_EQ(json::parse(text), payload);
  // The payload travels as a string argument: the function body never contains it.
  EXPECT_EQ(std::string(kDeliverEventBody).find("script"), std::string::npos);
  EXPECT_EQ(kDeliverEventBody, "window.__TALLYFERN_DELIVER__(event, payload);");
}

TEST(BridgeScript, DefinesTheBridgeAndItsDeliveryFunction) {
  const std::string_view script = bridge_script();
  // The script must contain the bridge object, the delivery function, the message handler it posts
  // through, the event listen command and the parsing of the payload text.
  for (const char* piece :
       {"window.__TALLYFERN__", "__TALLYFERN_DELIVER__", "messageHandlers.tallyfern",
        "plugin:event|listen", "JSON.parse(payloadText)"}) {
    EXPECT_NE(script.find(piece), std::string_view::npos) << piece;
  }
}

TEST(BridgeMessages, ReadTheTagThePageHoldsAndKeyCallsByNameAndArguments) {
  // "have" is the tag of the value that the page already holds.
  Result<BridgeRequest> held = parse_bridge_message(R"({"cmd":"status","args":{},"have":7})");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->page_holds, 7u);
  Result<BridgeRequest> fresh = parse_bridge_message(R"({"cmd":"status","args":{}})");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->page_holds, std::nullopt);
  // The key leaves "have" out, so a call keys alike whatever tag the page names.
  EXPECT_EQ(fresh->cache_key, held->cache_key);

  // The same arguments in another order are the same call; other arguments are another one.
  Result<BridgeRequest> ab = parse_bridge_message(R"({"cmd":"x","args":{"a":1,"b":2}})");
  Result<BridgeRequest> ba = parse_bridge_message(R"({"cmd":"x","args":{"b":2,"a":1}})");
  Result<BridgeRequest> other = parse_bridge_message(R"({"cmd":"x","args":{"a":2,"b":2}})");
  ASSERT_TRUE(ab && ba && other);
  EXPECT_EQ(ab->cache_key, ba->cache_key);
  EXPECT_NE(ab->cache_key, other->cache_key);
  EXPECT_NE(ab->cache_key, held->cache_key);

  // A byte payload is never answered from the cache.
  Result<BridgeRequest> bytes = parse_bridge_message(R"({"cmd":"pair","bytes":[1],"have":1})");
  ASSERT_TRUE(bytes);
  // An empty key marks a call that the cache never answers.
  EXPECT_TRUE(bytes->cache_key.empty());

  // "have" must be a non-negative integer; negative, string, fractional and null values are
  // refused.
  for (const char* text : {R"({"cmd":"x","have":-1})", R"({"cmd":"x","have":"1"})",
                           R"({"cmd":"x","have":1.5})", R"({"cmd":"x","have":null})"}) {
    EXPECT_FALSE(parse_bridge_message(text)) << text;
  }
}

TEST(BridgeMessages, CallsTravelAloneOrTogether) {
  // A lone call object parses as a batch of one that is not marked together.
  Result<BridgeCalls> alone = parse_bridge_calls(R"({"cmd":"status","args":{},"have":3})");
  ASSERT_TRUE(alone);
  EXPECT_FALSE(alone->together);
  ASSERT_EQ(alone->requests.size(), 1u);
  EXPECT_EQ(alone->requests[0].page_holds, 3u);

  Result<BridgeCalls> together = parse_bridge_calls(
      R"({"calls":[{"cmd":"status","args":{},"have":3},{"cmd":"recent_screenshots","args":{}}]})");
  ASSERT_TRUE(together);
  EXPECT_TRUE(together->together);
  ASSERT_EQ(together->requests.size(), 2u);
  EXPECT_EQ(together->requests[0].name, "status");
  EXPECT_EQ(together->requests[0].page_holds, 3u);
  EXPECT_EQ(together->requests[1].name, "recent_screenshots");
  EXPECT_EQ(together->requests[1].page_holds, std::nullopt);
  // Each call in a batch gets its own key, equal to reply_cache_key of its name and its compact
  // arguments text.
  EXPECT_EQ(together->requests[1].cache_key, reply_cache_key("recent_screenshots", "{}"));

  // A batch of nine calls, more than the parser takes.
  std::string nine = R"({"calls":[)";
  for (int i = 0; i < 9; ++i) nine += std::string(i > 0 ? "," : "") + R"({"cmd":"status"})";
  nine += "]}";
  // Also refused: an empty batch, "calls" that is not an array, an element without "cmd", byte
  // payloads inside a batch, and an element that is not an object.
  for (const std::string& text :
       {std::string(R"({"calls":[]})"), std::string(R"({"calls":{"cmd":"status"}})"),
        std::string(R"({"calls":[{"cmd":"status"},{"args":{}}]})"),
        std::string(R"({"calls":[{"cmd":"pair","bytes":[1]}]})"),
        std::string(R"({"calls":["status"]})"), nine}) {
    Result<BridgeCalls> refused = parse_bridge_calls(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().message(), "malformed IPC message") << text;
  }
  // The reply texts are joined into one JSON array as they are, in call order.
  EXPECT_EQ(replies_together_text({R"({"ok":true,"same":3})", R"({"ok":false,"error":"x"})"}),
            R"([{"ok":true,"same":3},{"ok":false,"error":"x"}])");
}

TEST(ReplyCache, SaysSameOnlyForTheUnchangedValueThePageHolds) {
  // One counter hands out tags for every key: in the steps below, shots gets 1, status 2, and then
  // shots 3 and 4.
  ReplyCache cache;
  const std::string shots = reply_cache_key("recent_screenshots", "{}");
  const std::string status = reply_cache_key("status", "{}");
  struct Step {
    const char* what;
    std::string key;
    std::optional<std::uint64_t> page_holds;
    std::string value;
    std::string expected;
  };
  // A value equal to the last one sent under its key keeps that tag, but only a page naming that
  // tag gets "same". A changed value takes a new tag, and going back to an earlier value takes yet
  // another one, so tag 1 stops counting once tag 3 is issued.
  const Step steps[] = {
      {"first answer is sent whole, tagged", shots, std::nullopt, "[1]",
       R"({"ok":true,"tag":1,"value":[1]})"},
      {"unchanged, and the page holds it", shots, 1, "[1]", R"({"ok":true,"same":1})"},
      {"unchanged, but the page holds nothing", shots, std::nullopt, "[1]",
       R"({"ok":true,"tag":1,"value":[1]})"},
      {"unchanged, the page names another tag", shots, 9, "[1]",
       R"({"ok":true,"tag":1,"value":[1]})"},
      {"another call with an equal value has its own tag", status, 1, "[1]",
       R"({"ok":true,"tag":2,"value":[1]})"},
      {"changed: sent whole under a new tag", shots, 1, "[1,2]",
       R"({"ok":true,"tag":3,"value":[1,2]})"},
      {"the old tag no longer counts", shots, 1, "[1]", R"({"ok":true,"tag":4,"value":[1]})"},
      {"the new one does", shots, 4, "[1]", R"({"ok":true,"same":4})"},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(cache.reply_text(step.key, step.page_holds,
                               std::make_shared<const std::string>(step.value)),
              step.expected)
        << step.what;
  }
}

TEST(ReplyCache, AChangedListThePageHoldsTravelsAsAPatchOfIt) {
  // Elements long enough that reusing them is worth a patch, with the characters that could
  // mislead a reader of the list's text inside their strings.
  const std::string a = R"({"id":"a","data":")" + std::string(300, 'A') + R"(,]}[\"{\\\"\\"})";
  const std::string b = R"({"id":"b","data":")" + std::string(300, 'B') + R"("})";
  const std::string c = R"({"id":"c","data":")" + std::string(300, 'C') + R"("})";
  const std::string d = R"({"id":"d","data":")" + std::string(300, 'D') + R"("})";
  const auto list = [](std::initializer_list<std::string> elements) {
    return "[" + fmt::format("{}", fmt::join(elements, ",")) + "]";
  };
  struct Case {
    const char* what;
    std::string held;
    std::optional<std::uint64_t> page_holds;  // 1: the held list's tag
    std::string value;
    std::string expected;  // the reply, with the new tag 2
  };
  // reuse has one entry per element of the new list: the index of an equal element in the held
  // list, or −1 for the next element taken from fresh. For "reordered", held [a, b] and new [c, b,
  // d, a] give [-1, 1, -1, 0] with fresh [c, d]. An element the held list has twice maps to its
  // first index.
  const Case cases[] = {
      {"a new element in front", list({a, b}), 1, list({c, a, b}),
       R"({"ok":true,"tag":2,"from":1,"reuse":[-1,0,1],"fresh":[)" + c + "]}"},
      {"elements gone, none new", list({a, b, c}), 1, list({a, c}),
       R"({"ok":true,"tag":2,"from":1,"reuse":[0,2],"fresh":[]})"},
      {"reordered, with two new ones", list({a, b}), 1, list({c, b, d, a}),
       R"({"ok":true,"tag":2,"from":1,"reuse":[-1,1,-1,0],"fresh":[)" + c + "," + d + "]}"},
      {"an element the held list has twice", list({a, a}), 1, list({b, a}),
       R"({"ok":true,"tag":2,"from":1,"reuse":[-1,0],"fresh":[)" + b + "]}"},
      {"an empty list", list({a, b}), 1, "[]", R"({"ok":true,"tag":2,"value":[]})"},
      {"the page holds an older list", list({a, b}), 7, list({c, a, b}),
       R"({"ok":true,"tag":2,"value":)" + list({c, a, b}) + "}"},
      {"the page holds nothing", list({a, b}), std::nullopt, list({c, a, b}),
       R"({"ok":true,"tag":2,"value":)" + list({c, a, b}) + "}"},
      {"nothing reused", list({a, b}), 1, list({c, d}),
       R"({"ok":true,"tag":2,"value":)" + list({c, d}) + "}"},
      {"short elements: the list is shorter than its patch", "[1,2]", 1, "[3,1,2]",
       R"({"ok":true,"tag":2,"value":[3,1,2]})"},
      {"not a list", R"({"list":[)" + a + "]}", 1, R"({"list":[)" + a + "," + b + "]}",
       R"({"ok":true,"tag":2,"value":{"list":[)" + a + "," + b + "]}}"},
      {"a string that never ends", list({a, b}), 1, "[" + a + R"(,"x\")",
       R"({"ok":true,"tag":2,"value":[)" + a + R"(,"x\"})"},
      {"a list written with spaces", "[ " + a + " , " + b + " ]", 1, list({b, c}),
       R"({"ok":true,"tag":2,"from":1,"reuse":[1,-1],"fresh":[)" + c + "]}"},
  };
  // A fresh cache for each case keeps the held list at tag 1 and the new value at tag 2. The whole
  // value is sent instead of a patch for an empty list, a page holding another tag or none, no
  // reuse, a patch longer than the list, or text that is not a readable list.
  for (const Case& step : cases) {
    ReplyCache cache;
    const std::string key = reply_cache_key("recent_screenshots", "{}");
    ASSERT_EQ(cache.reply_text(key, std::nullopt, std::make_shared<const std::string>(step.held)),
              value_reply_text(1, step.held));
    EXPECT_EQ(
        cache.reply_text(key, step.page_holds, std::make_shared<const std::string>(step.value)),
        step.expected)
        << step.what;
    // The patched list is what the page holds from now on.
    EXPECT_EQ(cache.reply_text(key, 2, std::make_shared<const std::string>(step.value)),
              R"({"ok":true,"same":2})")
        << step.what;
  }
}

TEST(ReplyCache, AKeptAnswerIsRecognisedAsTheSameText) {
  ReplyCache cache;
  const std::string key = reply_cache_key("recent_screenshots", "{}");
  const auto kept =
      std::make_shared<const std::string>(R"([{"data_url":"data:image/png;base64,AA=="}])");
  EXPECT_EQ(cache.reply_text(key, std::nullopt, kept),
            R"({"ok":true,"tag":1,"value":[{"data_url":"data:image/png;base64,AA=="}]})");
  // The page names the tag of the text it was sent, so the same shared text gets "same".
  EXPECT_EQ(cache.reply_text(key, 1, kept), R"({"ok":true,"same":1})");
  // An equal text that was written out again is the same answer too.
  EXPECT_EQ(cache.reply_text(key, 1, std::make_shared<const std::string>(*kept)),
            R"({"ok":true,"same":1})");
}

TEST(ReplyCache, StartsOverInsteadOfGrowingWithEveryDistinctCall) {
  ReplyCache cache;
  for (int id = 0; id < 1000; ++id) {
    cache.reply_text(reply_cache_key("delete_pending", fmt::format("{{\"clientId\":\"{}\"}}", id)),
                     std::nullopt, std::make_shared<const std::string>("null"));
    // After each of 1000 distinct keys, the cache holds at most 64 entries.
    ASSERT_LE(cache.size(), 64u);
  }
}

}  // namespace
}  // namespace tallyfern
