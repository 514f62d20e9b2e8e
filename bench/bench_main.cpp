// The entry of every benchmark program: measured with the allocator set up as the tracker sets
// it up, so the figures match the running program.
#include <benchmark/benchmark.h>

#include "common/allocator.h"

int main(int argc, char** argv) {
  tallyfern::return_large_buffers_promptly();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
