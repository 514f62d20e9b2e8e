#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/api_client.h"
#include "commands/command_call.h"
#include "commands/command_table.h"
#include "main/app_state.h"
#include "main/settings.h"
#include "queue/queue.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "tracker/tracking_session.h"

namespace tallyfern::testing {

// One reply as the page would get it.
struct RecordedReply {
  bool ok = false;
  nlohmann::ordered_json value;  // on success
  std::string error;             // on failure

  // The success value as the page receives it: compact JSON.
  std::string text() const { return value.dump(); }
};

// Records every reply, from whichever thread it comes.
class RecordingResponder final : public Responder {
 public:
  void resolve(const nlohmann::ordered_json& value) override {
    record(RecordedReply{.ok = true, .value = value, .error = {}});
  }
  void reject(const std::string& message) override {
    record(RecordedReply{.ok = false, .value = {}, .error = message});
  }

  std::vector<RecordedReply> replies() const {
    std::lock_guard lock(mutex_);
    return replies_;
  }

  // The first reply, waiting for it as long as a slow machine might need.
  std::optional<RecordedReply> wait_for_reply(
      std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [this] { return !replies_.empty(); })) {
      return std::nullopt;
    }
    return replies_.front();
  }

 private:
  void record(RecordedReply reply) {
    {
      std::lock_guard lock(mutex_);
      replies_.push_back(std::move(reply));
    }
    arrived_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<RecordedReply> replies_;
};

// Remembers a restart request instead of replacing the process.
class RecordingAppHandle final : public AppHandle {
 public:
  std::optional<std::filesystem::path> app_data_dir() const override { return std::nullopt; }
  void manage_state(std::shared_ptr<AppState>) override {}
  void emit(const std::string&, const nlohmann::json&) override {}
  void restart() override { ++restarts; }

  int restarts = 0;
};

// Settings that keep a test session off the screen.
inline Settings quiet_settings(const std::string& api_base = "http://127.0.0.1:9") {
  Settings settings = Settings::defaults();
  settings.api_base = api_base;
  settings.capture_screenshots = false;
  return settings;
}

// A state over a real queue file in a fresh directory, called the way the shell calls it.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest()
      : state_(std::make_shared<AppState>(dir_ / "data", quiet_settings(),
                                          open_queue((dir_ / "queue.db").string()).value())) {}

  ~CommandsTest() override {
    // A session started by a test must end before the next test starts.
    signal_stop(*state_);
    wait_until_state_released();
  }

  // Calls a command and returns its one reply, waiting for it when a task answers. Fails the
  // test when the name is no command or when the call is answered other than exactly once.
  RecordedReply call(const std::string& name, CommandArgs args = nlohmann::json::object()) {
    // The shell hands over arguments parsed from the page's text; so do the tests.
    if (auto* object = std::get_if<nlohmann::json>(&args))
      *object = nlohmann::json::parse(object->dump());
    auto responder = std::make_shared<RecordingResponder>();
    const bool handled = invoke_handler(CommandCall{.name = name,
                                                    .arguments = std::move(args),
                                                    .responder = responder,
                                                    .state = state_,
                                                    .app = app_});
    EXPECT_TRUE(handled) << name;
    std::optional<RecordedReply> reply = responder->wait_for_reply();
    if (!reply) {
      ADD_FAILURE() << name << " was never answered";
      return {};
    }
    // A task lets go of the state when it ends; only then is its count of replies final.
    const std::optional<CommandId> command = find_command(name);
    if (command && answered_by_task(*command)) wait_until_state_released();
    EXPECT_EQ(responder->replies().size(), 1u) << name << " answered more than once";
    return *reply;
  }

  // The error text of a call that must fail.
  std::string error_of(const std::string& name, CommandArgs args = nlohmann::json::object()) {
    RecordedReply reply = call(name, std::move(args));
    EXPECT_FALSE(reply.ok) << name << " answered " << reply.text();
    return reply.error;
  }

  // The compact JSON of a call that must succeed.
  std::string value_of(const std::string& name, CommandArgs args = nlohmann::json::object()) {
    RecordedReply reply = call(name, std::move(args));
    EXPECT_TRUE(reply.ok) << name << " failed: " << reply.error;
    return reply.text();
  }

  // Installs a client of `api_base`, as start-up does with a stored token.
  void install_client(const std::string& api_base = "http://127.0.0.1:9") {
    set_api_client(*state_, api_client_new(api_base, "device-123"));
  }

  std::vector<PendingInterval> queued() { return state_->queue->read_batch(100).value(); }

  // Tasks hold their own reference to the state and let go when they end.
  void wait_until_state_released() {
    for (int i = 0; i < 6000 && state_.use_count() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(state_.use_count(), 1) << "a task still holds the state";
  }

  TempDir dir_;
  std::shared_ptr<RecordingAppHandle> app_ = std::make_shared<RecordingAppHandle>();
  std::shared_ptr<AppState> state_;
};

}  // namespace tallyfern::testing
