// One sync pass of 20 queued rows, each with a 300 KB screenshot, against the loopback fake
// of the service: 20 multipart uploads and 20 interval posts over one shared connection pool.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "api/api_client.h"
#include "support/fake_http_server.h"
#include "tracker/sync_loop.h"

namespace tallyfern {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using testing::FakeReply;

constexpr std::size_t kScreenshotBytes = 300 * 1024;

void fill_queue(Queue& queue) {
  std::vector<std::uint8_t> png(kScreenshotBytes);
  for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<std::uint8_t>(i * 31);
  for (int i = 0; i < kSyncBatchRows; ++i) {
    PendingInterval row;
    row.client_id = "row-" + std::to_string(i);
    row.contract_id = "c1";
    row.started_at = "2026-01-05T09:00:00+00:00";
    row.ended_at = "2026-01-05T09:10:00+00:00";
    row.worked_on = "2026-01-05";
    row.minutes = 10;
    row.png = png;
    row.source = "tracker";
    (void)queue.enqueue_interval(row);
  }
}

void BM_SyncPassTwentyScreenshots(benchmark::State& bench) {
  FakeHttpServer server;
  server.record_bodies(false);
  server.reply("POST", "/v1/auth/device/token", 200, R"({"access_token":"a","expires_in":3600})");
  server.reply("POST", "/v1/files?folder=tracker", 200, R"({"id":"f"})");
  server.handle("POST", "/v1/hourly/c1/intervals", [](const testing::RecordedRequest& request) {
    const json body = json::parse(request.body);
    const json result = {{"client_interval_id", body["intervals"][0]["client_interval_id"]},
                         {"error", nullptr}};
    return FakeReply{201, json{{"results", json::array({result})}}.dump()};
  });
  auto queue = open_queue(":memory:").value();
  AppState state("/nonexistent", Settings::defaults(), queue);
  set_api_client(state, api_client_new(server.base_url(), "dev"));

  FailingUploads failing;
  for (auto _ : bench) {
    bench.PauseTiming();
    fill_queue(*queue);
    bench.ResumeTiming();
    sync_pass(state, failing);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  bench.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  bench.counters["left_queued"] = static_cast<double>(queue->count().value_or(-1));
}
BENCHMARK(BM_SyncPassTwentyScreenshots)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tallyfern

BENCHMARK_MAIN();
