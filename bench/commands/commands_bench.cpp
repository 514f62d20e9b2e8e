// The two commands the page calls every second while tracking, through the dispatcher as the
// shell calls them, over a queue of 10,000 rows of which six carry a 300 KB screenshot.
#include <benchmark/benchmark.h>

#include <random>

#include "commands/command_call.h"
#include "common/json_text.h"
#include "main/app_state.h"
#include "support/temp_dir.h"

namespace tallyfern {
namespace {

// Serialises the reply as the shell does before handing it to the page.
class SinkResponder final : public Responder {
 public:
  void resolve(const nlohmann::ordered_json& value) override { text = compact_json_text(value); }
  void reject(const std::string& message) override { text = message; }
  std::string text;
};

class BusyQueue {
 public:
  BusyQueue() {
    auto queue = *open_queue((dir_ / "queue.db").string());
    std::mt19937 random(7);
    for (int i = 0; i < 10'000; ++i) {
      std::vector<std::uint8_t> png;
      if (i >= 10'000 - 6) {
        png.resize(300 * 1024);
        for (auto& byte : png) byte = static_cast<std::uint8_t>(random());
      }
      (void)queue->enqueue_interval({.client_id = "row-" + std::to_string(i),
                                     .contract_id = "contract",
                                     .started_at = "2026-12-14T09:00:00+00:00",
                                     .ended_at = "2026-12-14T09:10:00+00:00",
                                     .worked_on = "2026-12-14",
                                     .minutes = 10,
                                     .png = std::move(png),
                                     .source = "tracker"});
    }
    state_ = std::make_shared<AppState>(dir_.path(), Settings::defaults(), std::move(queue));
  }

  void call(benchmark::State& bench, const char* name) {
    for (auto _ : bench) {
      auto responder = std::make_shared<SinkResponder>();
      invoke_handler(CommandCall{.name = name,
                                 .arguments = nlohmann::json::object(),
                                 .responder = responder,
                                 .state = state_,
                                 .app = nullptr});
      benchmark::DoNotOptimize(responder->text);
    }
  }

 private:
  testing::TempDir dir_;
  std::shared_ptr<AppState> state_;
};

BusyQueue& busy_queue() {
  static BusyQueue queue;
  return queue;
}

void BM_Status(benchmark::State& state) { busy_queue().call(state, "status"); }
BENCHMARK(BM_Status)->Unit(benchmark::kMicrosecond);

void BM_RecentScreenshots(benchmark::State& state) {
  busy_queue().call(state, "recent_screenshots");
}
BENCHMARK(BM_RecentScreenshots)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tallyfern

