// The cost of one real tick's reading: open the X display, query the pointer and the keymap,
// close. The bar is under 1 ms of CPU per tick, so a tracked hour spends under 4 s sampling.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "tracker/activity_sampler.h"
#include "tracker/xvfb_server.h"

namespace {

void BM_SampleInput(benchmark::State& state) {
  for (auto _ : state) {
    auto sample = tallyfern::sample_input();
    if (!sample) {
      state.SkipWithError(sample.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(sample);
  }
}
BENCHMARK(BM_SampleInput)->Unit(benchmark::kMicrosecond);

}  // namespace

// A private Xvfb for the run, so the figure never depends on the desktop the bench runs in.
int main(int argc, char** argv) {
  tallyfern::test_support::XvfbServer server;
  if (auto problem = server.start()) {
    std::fprintf(stderr, "%s\n", problem->c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
