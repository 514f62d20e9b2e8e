// Runs the screenshot post-processing on a PNG file, or writes the benchmark's sample desktop,
// so that scripts can time it against another tool on the same input.
//   postprocess_file sample WIDTH HEIGHT OUT.png
//   postprocess_file run IN.png OUT.png MAX_WIDTH BLUR(0|1) [REPEAT]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "capture/png_codec.h"
#include "capture/post_process.h"
#include "sample_desktop.h"

namespace {

bool write_bytes(const char* path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tallyfern;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sample" && argc == 5) {
    auto png = encode_png(bench::sample_desktop(std::atoi(argv[2]), std::atoi(argv[3])));
    return png && write_bytes(argv[4], *png) ? 0 : 1;
  }
  if (mode == "run" && (argc == 6 || argc == 7)) {
    std::ifstream in(argv[2], std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto image = decode_png(bytes);
    if (!image) {
      std::fprintf(stderr, "decode: %s\n", image.error().message().c_str());
      return 1;
    }
    const int repeat = argc == 7 ? std::atoi(argv[6]) : 1;
    const auto started = std::chrono::steady_clock::now();
    Result<std::vector<std::uint8_t>> png = fail("not run");
    for (int i = 0; i < repeat; ++i) {
      png = post_process(*image, static_cast<std::uint32_t>(std::atoi(argv[4])),
                         std::atoi(argv[5]) != 0);
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count() /
        repeat;
    if (!png) return 1;
    std::printf("%.2f\n", ms);
    return write_bytes(argv[3], *png) ? 0 : 1;
  }
  std::fprintf(stderr, "usage: %s sample W H OUT | run IN OUT MAX_WIDTH BLUR [REPEAT]\n", argv[0]);
  return 2;
}
