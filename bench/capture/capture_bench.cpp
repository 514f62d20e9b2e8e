#include <benchmark/benchmark.h>

#include <cstdlib>

#include "capture/first_monitor.h"
#include "capture/post_process.h"
#include "sample_desktop.h"

namespace tallyfern {
namespace {

// Post-processing of one screenshot to the usual width: resize, optional blur, PNG encoding.
void post_process_screenshot(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const bool blur = state.range(2) != 0;
  const Image frame = bench::sample_desktop(width, height);
  for (auto _ : state) {
    auto png = post_process(frame, 1280, blur);
    if (!png) state.SkipWithError(png.error().message().c_str());
    benchmark::DoNotOptimize(png);
  }
  state.SetLabel(blur ? "resize + blur + encode" : "resize + encode");
}
BENCHMARK(post_process_screenshot)
    ->ArgNames({"width", "height", "blur"})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Args({2560, 1440, 0})
    ->Args({2560, 1440, 1})
    ->Unit(benchmark::kMillisecond);

// A whole first-monitor capture (needs an X display, such as Xvfb, in $DISPLAY).
void first_monitor_capture(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no DISPLAY: start Xvfb and set DISPLAY to measure this");
    return;
  }
  for (auto _ : state) {
    auto image = capture_first_monitor(std::nullopt);
    if (!image) {
      state.SkipWithError(image.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(first_monitor_capture)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tallyfern
