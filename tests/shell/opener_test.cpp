// The opener plugin against a real desktop handler: a script registered for https through the
// XDG data and configuration directories, which records the environment it was started with.
// GIO reads the handler registrations once per process, so this suite has its own executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "main/env_defaults.h"
#include "shell/plugin.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// GIO keeps its registry of applications alive until exit; that is not this program's leak.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}

namespace tallyfern {
namespace {

using testing::ScopedEnv;

class RecordingResponder final : public Responder {
 public:
  void resolve(const nlohmann::ordered_json& value) override {
    replies.push_back("resolved " + value.dump());
  }
  void reject(const std::string& message) override { replies.push_back("rejected " + message); }

  std::vector<std::string> replies;
};

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `env`'s output, one NAME=value a line.
std::map<std::string, std::string> parse_env(const std::string& text) {
  std::map<std::string, std::string> env;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) env[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return env;
}

// The handler is started in the background; give it a generous while to write its record.
bool wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 600 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::filesystem::exists(path);
}

TEST(Opener, HandlerGetsTheEnvironmentTheUserStartedUsWith) {
  testing::TempDir tmp;
  const auto env_file = tmp / "handler-env";
  const auto script = tmp / "bin" / "fake-browser";
  // Written under another name and moved into place, so the test never reads half a record.
  write_file(script, "#!/bin/sh\n/usr/bin/env > '" + env_file.native() + ".part'\nmv '" +
                         env_file.native() + ".part' '" + env_file.native() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  write_file(tmp / "data" / "applications" / "tallyfern-fake-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + script.native() +
                 " %u\nMimeType=x-scheme-handler/https;\n");
  write_file(tmp / "config" / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=tallyfern-fake-browser.desktop\n");

  // Only the registrations made here count; nothing of this machine's desktop.
  const ScopedEnv data_home("XDG_DATA_HOME", (tmp / "data").native());
  const ScopedEnv config_home("XDG_CONFIG_HOME", (tmp / "config").native());
  const ScopedEnv data_dirs("XDG_DATA_DIRS", (tmp / "no-data").native());
  const ScopedEnv config_dirs("XDG_CONFIG_DIRS", (tmp / "no-config").native());
  const ScopedEnv desktop("XDG_CURRENT_DESKTOP", nullptr);
  const ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus").native());

  // Before start: three defaults absent (the script engine's among them), two set by the user
  // (one of them to an empty value).
  const ScopedEnv gallium("GALLIUM_DRIVER", nullptr);
  const ScopedEnv compositing("WEBKIT_DISABLE_COMPOSITING_MODE", nullptr);
  const ScopedEnv markers("JSC_numberOfGCMarkers", nullptr);
  const ScopedEnv libgl("LIBGL_ALWAYS_SOFTWARE", "0");
  const ScopedEnv backend("GDK_BACKEND", "");
  apply_environment_defaults();

  const auto responder = std::make_shared<RecordingResponder>();
  const std::unique_ptr<ShellPlugin> opener = opener_plugin();
  ASSERT_TRUE(
      opener->call("open_url", {{"url", "https://example.invalid/pair?code=1"}}, responder));
  EXPECT_EQ(responder->replies, std::vector<std::string>{"resolved null"});

  ASSERT_TRUE(wait_for_file(env_file)) << "the handler never ran";
  const std::map<std::string, std::string> env = parse_env(read_file(env_file));
  const struct {
    const char* name;
    std::optional<std::string> value;
  } expected[] = {
      {"GALLIUM_DRIVER", std::nullopt},  // set by us: not the handler's business
      {"WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt},
      {"JSC_numberOfGCMarkers", std::nullopt},  // tunes our page's engine alone
      {"LIBGL_ALWAYS_SOFTWARE", "0"},           // the user's own values, as given
      {"GDK_BACKEND", ""},
  };
  for (const auto& [name, value] : expected) {
    const auto found = env.find(name);
    EXPECT_EQ(found == env.end() ? std::nullopt : std::optional(found->second), value) << name;
  }
  // The variables stay set in this process: the window still needs them.
  EXPECT_STREQ(std::getenv("GALLIUM_DRIVER"), "llvmpipe");
  EXPECT_STREQ(std::getenv("JSC_numberOfGCMarkers"), "1");
}

}  // namespace
}  // namespace tallyfern
