// Settings, the permission commands and restart.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commands_test_support.h"

namespace tallyfern::testing {
namespace {

using nlohmann::json;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The four keys set_settings requires; the other three take their defaults, as the written file
// shows.
json four_required_keys() {
  return json{{"api_base", "https://example.test"},
              {"interval_secs", 900},
              {"screenshot_max_width", 1024},
              {"capture_screenshots", false}};
}

class SettingsCommands : public CommandsTest {
 protected:
  // The path set_settings writes to, inside the state's data directory.
  std::filesystem::path settings_file() const { return state_->data_dir / "settings.json"; }
};

// With quiet_settings in force, get_settings answers all seven fields in a fixed order; the text
// is compared whole.
TEST_F(SettingsCommands, GetSettingsAnswersTheSevenFieldsInOrder) {
  EXPECT_EQ(value_of("get_settings"),
            R"({"api_base":"http://127.0.0.1:9","interval_secs":600,"screenshot_max_width":1280,)"
            R"("capture_screenshots":false,"blur_screenshots":false,"skip_idle":true,)"
            R"("idle_timeout_secs":600})");
}

// The file holds all seven fields, two-space indented with no final newline, and only then does
// get_settings answer the new values.
TEST_F(SettingsCommands, SetSettingsWritesTheFileThenPutsTheRecordInForce) {
  ASSERT_EQ(value_of("set_settings", json{{"settings", four_required_keys()}}), "null");
  EXPECT_EQ(file_text(settings_file()),
            "{\n"
            "  \"api_base\": \"https://example.test\",\n"
            "  \"interval_secs\": 900,\n"
            "  \"screenshot_max_width\": 1024,\n"
            "  \"capture_screenshots\": false,\n"
            "  \"blur_screenshots\": false,\n"
            "  \"skip_idle\": true,\n"
            "  \"idle_timeout_secs\": 600\n"
            "}");
  EXPECT_EQ(value_of("get_settings"),
            R"({"api_base":"https://example.test","interval_secs":900,"screenshot_max_width":1024,)"
            R"("capture_screenshots":false,"blur_screenshots":false,"skip_idle":true,)"
            R"("idle_timeout_secs":600})");
}

// Zero for the interval and the idle timeout is stored unchanged, with no raising to a minimum.
TEST_F(SettingsCommands, SetSettingsTakesZeroesAsTheyAre) {
  json settings = four_required_keys();
  settings["interval_secs"] = 0;
  settings["idle_timeout_secs"] = 0;
  ASSERT_EQ(value_of("set_settings", json{{"settings", settings}}), "null");
  EXPECT_EQ(state_->current_settings.get().interval_secs, 0u);
  EXPECT_EQ(state_->current_settings.get().idle_timeout_secs, 0u);
}

// A valid write first gives a known file and record; two bad records after it must change neither.
TEST_F(SettingsCommands, ABadRecordLeavesTheFileAndTheSettingsInForce) {
  ASSERT_EQ(value_of("set_settings", json{{"settings", four_required_keys()}}), "null");
  const std::string before = file_text(settings_file());
  const Settings in_force = state_->current_settings.get();

  json bad = four_required_keys();
  bad.erase("capture_screenshots");
  // interval_secs is changed too, so a record applied in part would show in the settings in force.
  bad["interval_secs"] = 30;
  // The error names the argument and the command, then the first problem found in the record.
  EXPECT_EQ(error_of("set_settings", json{{"settings", bad}}),
            "invalid args `settings` for command `set_settings`: missing field "
            "`capture_screenshots`");
  json wrong_type = four_required_keys();
  wrong_type["interval_secs"] = "600";
  EXPECT_EQ(error_of("set_settings", json{{"settings", wrong_type}}),
            "invalid args `settings` for command `set_settings`: invalid type: string \"600\", "
            "expected u64");

  EXPECT_EQ(file_text(settings_file()), before);
  EXPECT_EQ(state_->current_settings.get(), in_force);
}

// Each case gets its own AppState over an in-memory queue, so only the settings file can fail; the
// error is the system's text for that failure.
TEST_F(SettingsCommands, AFailedWriteAnswersTheSystemsTextAndKeepsTheSettingsInForce) {
  // Both fail whoever runs the test, root included.
  std::ofstream(dir_ / "plain-file") << "x";
  // A directory holding settings.json's path makes the final placement of the file fail.
  std::filesystem::create_directories(dir_ / "taken" / "settings.json" / "inside");
  struct Case {
    std::filesystem::path data_dir;
    std::string error;
  };
  const Case cases[] = {
      {dir_ / "plain-file" / "data", "Not a directory"},  // the data directory cannot be made
      {dir_ / "taken", "Is a directory"},                 // the file cannot be put in place
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_dir.string());
    auto state =
        std::make_shared<AppState>(c.data_dir, quiet_settings(), open_queue(":memory:").value());
    auto responder = std::make_shared<RecordingResponder>();
    // The arguments go through a dump and parse so they arrive as a parsed request would.
    ASSERT_TRUE(invoke_handler(
        CommandCall{.name = "set_settings",
                    .arguments = json::parse(json{{"settings", four_required_keys()}}.dump()),
                    .responder = responder,
                    .state = state,
                    .app = app_}));
    ASSERT_EQ(responder->replies().size(), 1u);
    EXPECT_FALSE(responder->replies()[0].ok);
    EXPECT_EQ(responder->replies()[0].error, c.error);
    // After the failed write the settings in force are still the starting quiet_settings.
    EXPECT_EQ(state->current_settings.get(), quiet_settings());
  }
  // Nothing of the failed write stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "taken"),
                          std::filesystem::directory_iterator()),
            1);
}

// The four permission commands are invoked with no state and an unrelated argument, and each
// answers "true".
TEST_F(SettingsCommands, PermissionCommandsAnswerTrueWithoutState) {
  for (const char* name : {"has_screen_permission", "request_screen_permission",
                           "has_input_permission", "request_input_permission"}) {
    auto responder = std::make_shared<RecordingResponder>();
    ASSERT_TRUE(invoke_handler(
        CommandCall{.name = name, .arguments = json{{"any", 1}}, .responder = responder}));
    ASSERT_EQ(responder->replies().size(), 1u) << name;
    EXPECT_EQ(responder->replies()[0].text(), "true") << name;
  }
}

// With an app handle, restart_app records one restart and sends no reply at all.
TEST_F(SettingsCommands, RestartAppAsksTheShellAndIsNeverAnswered) {
  auto responder = std::make_shared<RecordingResponder>();
  ASSERT_TRUE(invoke_handler(CommandCall{
      .name = "restart_app", .arguments = json::object(), .responder = responder, .app = app_}));
  EXPECT_EQ(app_->restarts, 1);
  EXPECT_TRUE(responder->replies().empty());

  // Without the handle there is nothing to restart, and the page is told so.
  ASSERT_TRUE(invoke_handler(
      CommandCall{.name = "restart_app", .arguments = json::object(), .responder = responder}));
  // Without the handle exactly one reply comes back, and it is an error.
  ASSERT_EQ(responder->replies().size(), 1u);
  EXPECT_FALSE(responder->replies()[0].ok);
}

}  // namespace
}  // namespace tallyfern::testing
