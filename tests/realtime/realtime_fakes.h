#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/app_handle.h"
#include "common/error.h"
#include "main/app_state.h"
#include "realtime/realtime_auth.h"
#include "realtime/sleeper.h"

namespace tallyfern::testing {

// Records every event pushed to the page.
class RecordingAppHandle final : public AppHandle {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };

  std::optional<std::filesystem::path> app_data_dir() const override { return std::nullopt; }
  void manage_state(std::shared_ptr<AppState>) override {}
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({event, payload});
  }
  void restart() override {}

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The `action` of each recorded event, in order ("" when it has none).
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& event : events()) out.push_back(event.payload.value("action", ""));
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Records the waits instead of sleeping; `on_sleep` lets a test act at a wait.
class RecordingSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::seconds duration) override {
    waits.push_back(duration.count());
    if (on_sleep) on_sleep();
  }
  std::vector<long> waits;
  std::function<void()> on_sleep;
};

// A signed-in client whose token answers come from a script; counts the token requests.
class FakeAuth final : public RealtimeAuth {
 public:
  explicit FakeAuth(std::string base_url, std::vector<Result<std::string>> tokens = {})
      : base_url_(std::move(base_url)), tokens_(std::move(tokens)) {}

  std::string base_url() const override { return base_url_; }
  Result<std::string> access_token() override {
    const std::size_t index = requests_++;
    if (tokens_.empty()) return std::string("token-") + std::to_string(index + 1);
    return tokens_[std::min(index, tokens_.size() - 1)];
  }
  std::size_t token_requests() const { return requests_; }

 private:
  std::string base_url_;
  std::vector<Result<std::string>> tokens_;
  std::size_t requests_ = 0;
};

inline std::shared_ptr<AppState> make_test_state() {
  // The realtime code never touches the queue, so none is opened.
  return std::make_shared<AppState>(std::filesystem::path(), Settings{}, nullptr);
}

}  // namespace tallyfern::testing
