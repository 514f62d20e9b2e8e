// Dispatch by name and the reading of arguments, through invoke_handler as the shell calls it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/command_arguments.h"
#include "commands_test_support.h"

namespace tallyfern::testing {
namespace {

using nlohmann::json;

class Dispatch : public CommandsTest {};

TEST_F(Dispatch, NamesThatAreNoCommandAreLeftToTheShellUnanswered) {
  using namespace std::string_literals;
  for (const std::string& name : {"Status"s, "status "s, " status"s, "STATUS"s, ""s, "statu"s,
                                  "status\0"s, "plugin:event|listen"s}) {
    auto responder = std::make_shared<RecordingResponder>();
    EXPECT_FALSE(invoke_handler(CommandCall{.name = name,
                                            .arguments = json::object(),
                                            .responder = responder,
                                            .state = state_,
                                            .app = app_}))
        << name;
    EXPECT_TRUE(responder->replies().empty()) << name;
  }
}

TEST_F(Dispatch, EveryCommandNameIsTakenOver) {
  // restart_app is left out: it is never answered.
  for (const char* name : {"is_paired",
                           "pair",
                           "sign_out",
                           "list_contracts",
                           "start_tracking",
                           "stop_tracking",
                           "status",
                           "recent_screenshots",
                           "delete_pending",
                           "keep_idle_time",
                           "discard_idle_time",
                           "add_manual_time",
                           "request_card",
                           "request_manual_track",
                           "week_totals",
                           "get_settings",
                           "set_settings",
                           "request_screen_permission",
                           "has_screen_permission",
                           "request_input_permission",
                           "has_input_permission"}) {
    call(name, json::object());  // fails the test unless handled and answered exactly once
  }
}

struct ArgumentCase {
  const char* command;
  json arguments;
  const char* error;
};

class ArgumentErrors : public CommandsTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ArgumentErrors, AreAnsweredWithTheKeyTheCommandAndTheReason) {
  install_client();  // so that only the arguments can fail
  EXPECT_EQ(error_of(GetParam().command, GetParam().arguments), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentErrors,
    ::testing::Values(
        ArgumentCase{"start_tracking", json{{"contractId", "c1"}},
                     "invalid args `memo` for command `start_tracking`: command start_tracking "
                     "missing required key memo"},
        ArgumentCase{"start_tracking", json{{"contractId", nullptr}, {"memo", ""}},
                     "invalid args `contractId` for command `start_tracking`: invalid type: "
                     "null, expected a string"},
        ArgumentCase{"start_tracking", json::array({"c1", "memo"}),
                     "invalid args `contractId` for command `start_tracking`: command "
                     "start_tracking missing required key contractId"},
        // Only the first bad argument is reported.
        ArgumentCase{"add_manual_time", json{{"minutes", "30"}, {"memo", "x"}},
                     "invalid args `contractId` for command `add_manual_time`: command "
                     "add_manual_time missing required key contractId"},
        ArgumentCase{"add_manual_time", json{{"contractId", "c1"}, {"minutes", 2.5}, {"memo", "x"}},
                     "invalid args `minutes` for command `add_manual_time`: invalid type: "
                     "floating point `2.5`, expected i64"},
        ArgumentCase{"add_manual_time",
                     json{{"contractId", "c1"}, {"minutes", "30"}, {"memo", "x"}},
                     "invalid args `minutes` for command `add_manual_time`: invalid type: "
                     "string \"30\", expected i64"},
        ArgumentCase{"add_manual_time",
                     json{{"contractId", "c1"}, {"minutes", nullptr}, {"memo", "x"}},
                     "invalid args `minutes` for command `add_manual_time`: invalid type: null, "
                     "expected i64"},
        ArgumentCase{"add_manual_time",
                     json{{"contractId", "c1"},
                          {"minutes", json(std::uint64_t{9223372036854775808u})},
                          {"memo", "x"}},
                     "invalid args `minutes` for command `add_manual_time`: invalid value: "
                     "integer `9223372036854775808`, expected i64"},
        ArgumentCase{"delete_pending", json{{"clientId", 7}},
                     "invalid args `clientId` for command `delete_pending`: invalid type: "
                     "integer `7`, expected a string"},
        ArgumentCase{"set_settings", json::object(),
                     "invalid args `settings` for command `set_settings`: command set_settings "
                     "missing required key settings"},
        ArgumentCase{"set_settings",
                     json{{"settings",
                           {{"api_base", "https://x"},
                            {"interval_secs", 600},
                            {"screenshot_max_width", 1280}}}},
                     "invalid args `settings` for command `set_settings`: missing field "
                     "`capture_screenshots`"},
        // The service commands answer the same texts, from their task.
        ArgumentCase{"pair", json{{"token", false}},
                     "invalid args `token` for command `pair`: invalid type: boolean `false`, "
                     "expected a string"},
        ArgumentCase{"week_totals", json::object(),
                     "invalid args `contractId` for command `week_totals`: command week_totals "
                     "missing required key contractId"},
        ArgumentCase{"request_manual_track", json{{"contractId", json::array()}},
                     "invalid args `contractId` for command `request_manual_track`: invalid "
                     "type: sequence, expected a string"}));

TEST_F(Dispatch, ABytesPayloadCannotCarryArguments) {
  EXPECT_EQ(error_of("delete_pending", std::vector<std::uint8_t>{1, 2, 3}),
            "invalid args `clientId` for command `delete_pending`: command delete_pending "
            "expected a value for key clientId but the IPC call used a bytes payload");
  // A command without arguments reads nothing, so any payload will do.
  EXPECT_EQ(value_of("has_input_permission", std::vector<std::uint8_t>{}), "true");
  EXPECT_EQ(value_of("is_paired", json("not an object")), "false");
}

TEST_F(Dispatch, ABadArgumentLeavesTheRunningSessionAlone) {
  install_client();
  ASSERT_EQ(value_of("start_tracking", json{{"contractId", "c1"}, {"memo", ""}}), "null");
  error_of("start_tracking", json{{"contractId", "c2"}});
  EXPECT_TRUE(state_->session.get().has_value());
  EXPECT_FALSE(state_->session_finished.load());
  EXPECT_EQ(state_->tracker_status.get().contract_id, "c1");
}

TEST_F(Dispatch, ExtraKeysAreIgnoredAndTextsAreTakenAsSent) {
  install_client();
  EXPECT_EQ(value_of("delete_pending", json{{"clientId", ""}, {"extra", {1, 2}}}), "null");
  auto args = read_arguments(CommandId::StartTracking,
                             json{{"memo", "  spaced  "}, {"contractId", ""}, {"x", nullptr}});
  ASSERT_TRUE(args);
  EXPECT_EQ(std::get<StartTrackingArguments>(*args), (StartTrackingArguments{"", "  spaced  "}));
}

TEST(ReadArguments, MinutesAcceptsEveryWholeNumberInRange) {
  for (std::int64_t minutes :
       {std::int64_t{0}, std::int64_t{-5}, std::int64_t{1441},
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    auto args = read_arguments(CommandId::AddManualTime,
                               json{{"contractId", "c"}, {"minutes", minutes}, {"memo", "m"}});
    ASSERT_TRUE(args) << minutes << ": " << args.error().message();
    EXPECT_EQ(std::get<ManualTimeArguments>(*args).minutes, minutes);
  }
}

TEST(ReadArguments, SettingsComeInObjectOrArrayForm) {
  auto from_array = read_arguments(CommandId::SetSettings,
                                   json::parse(R"({"settings": ["https://x", 900, 1024, false]})"));
  ASSERT_TRUE(from_array) << from_array.error().message();
  const Settings& settings = std::get<SettingsArguments>(*from_array).settings;
  EXPECT_EQ(settings.api_base, "https://x");
  EXPECT_EQ(settings.interval_secs, 900u);
  EXPECT_TRUE(settings.skip_idle);
  EXPECT_EQ(settings.idle_timeout_secs, 600u);
}

}  // namespace
}  // namespace tallyfern::testing
