#include "shell/bridge_protocol.h"

#include <gtest/gtest.h>

namespace tallyfern {
namespace {

using nlohmann::json;

TEST(BridgeMessages, ReadsNameAndArgumentsOrBytes) {
  Result<BridgeRequest> call =
      parse_bridge_message(R"({"cmd":"start_tracking","args":{"contractId":"c1","memo":""}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->name, "start_tracking");
  EXPECT_EQ(std::get<json>(call->arguments), (json{{"contractId", "c1"}, {"memo", ""}}));

  Result<BridgeRequest> bare = parse_bridge_message(R"({"cmd":"status"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::get<json>(bare->arguments), json::object());

  Result<BridgeRequest> bytes = parse_bridge_message(R"({"cmd":"pair","bytes":[0,255,7]})");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes->arguments),
            (std::vector<std::uint8_t>{0, 255, 7}));
}

TEST(BridgeMessages, RefusesMalformedMessages) {
  for (const char* text :
       {"", "not json", "[]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"x","bytes":[256]})",
        R"({"cmd":"x","bytes":[-1]})", R"({"cmd":"x","bytes":"abc"})"}) {
    Result<BridgeRequest> call = parse_bridge_message(text);
    ASSERT_FALSE(call) << text;
    EXPECT_EQ(call.error().message(), "malformed IPC message");
  }
}

TEST(BridgeReplies, CarryTheValueOrTheErrorTextIntact) {
  nlohmann::ordered_json value{{"zeta", 1}, {"alpha", nullptr}};
  EXPECT_EQ(success_reply_text(value), R"({"ok":true,"value":{"zeta":1,"alpha":null}})");
  EXPECT_EQ(success_reply_text(nullptr), R"({"ok":true,"value":null})");
  const json reply = json::parse(error_reply_text("Waiting to sync — \"quoted\"\n"));
  EXPECT_EQ(reply, (json{{"ok", false}, {"error", "Waiting to sync — \"quoted\"\n"}}));
  EXPECT_EQ(command_not_found("Status "), "Command Status  not found");
}

TEST(BridgeReplies, InvalidUtf8IsReplacedInsteadOfAbortingTheReply) {
  const std::string broken = "bad \xff\xfe text";
  const json reply = json::parse(success_reply_text(broken));
  EXPECT_EQ(reply["value"], "bad \xEF\xBF\xBD\xEF\xBF\xBD text");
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
  EXPECT_EQ(json::parse(text), payload);
  // The payload travels as a string argument: the function body never contains it.
  EXPECT_EQ(std::string(kDeliverEventBody).find("script"), std::string::npos);
  EXPECT_EQ(kDeliverEventBody, "window.__TALLYFERN_DELIVER__(event, payload);");
}

TEST(BridgeScript, DefinesTheBridgeAndItsDeliveryFunction) {
  const std::string_view script = bridge_script();
  for (const char* piece :
       {"window.__TALLYFERN__", "__TALLYFERN_DELIVER__", "messageHandlers.tallyfern",
        "plugin:event|listen", "JSON.parse(payloadText)"}) {
    EXPECT_NE(script.find(piece), std::string_view::npos) << piece;
  }
}

}  // namespace
}  // namespace tallyfern
