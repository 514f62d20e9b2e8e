// The first-monitor path and real screenshot tools against a real X server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/capture_chain.h"
#include "capture/first_monitor.h"
#include "capture/screenshot_tools.h"
#include "peers.h"

namespace tallyfern {
namespace {

using testing::TempDir;

class Screen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new testing::Xvfb(1280, 800); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  static const std::uint8_t* pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
    return image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
  }

  static testing::Xvfb* xvfb_;
  TempDir tmp_;
};

testing::Xvfb* Screen::xvfb_ = nullptr;

TEST_F(Screen, FirstMonitorIsCapturedAsRgba) {
  xvfb_->paint(0x336699, 0xffffff);
  auto image = capture_first_monitor(xvfb_->display());
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width, 1280u);
  EXPECT_EQ(image->height, 800u);
  EXPECT_EQ(image->color, ColorType::Rgba);
  EXPECT_EQ(image->depth, 8);
  const std::uint8_t* p = pixel(*image, 640, 400);  // between the blocks
  EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{0x33, 0x66, 0x99, 255}));
}

TEST_F(Screen, NoDisplayIsAnEnumerationError) {
  auto image = capture_first_monitor(std::string("no display here"));
  ASSERT_FALSE(image);
  EXPECT_THAT(image.error().message(), ::testing::StartsWith("enumerate monitors: "));
}

TEST_F(Screen, ChainStopsAtTheFirstMonitor) {
  // A tool that leaves a mark if it is ever started.
  const auto bin = tmp_.path() / "bin";
  std::filesystem::create_directory(bin);
  const auto mark = tmp_.path() / "ran";
  testing::write_file(bin / "grim", "#!/bin/sh\ntouch '" + mark.native() + "'\nexit 1\n");
  std::filesystem::permissions(bin / "grim", std::filesystem::perms::owner_all);
  CaptureSetup setup;
  setup.display = xvfb_->display();
  setup.tool_path = bin.native();
  setup.bus_address = "unix:path=" + (tmp_.path() / "no-bus").native();
  auto image = capture_image(setup);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_FALSE(std::filesystem::exists(mark));
}

class RealTool : public Screen, public ::testing::WithParamInterface<std::string> {};

TEST_P(RealTool, CapturesTheScreen) {
  xvfb_->paint(0xff0000, 0x00ff00);
  const auto bin = tmp_.path() / "bin";
  std::filesystem::create_directory(bin);
  std::filesystem::create_symlink("/usr/bin/" + GetParam(), bin / GetParam());
  const auto out_dir = tmp_.path() / "out";
  std::filesystem::create_directory(out_dir);
  ToolRunOptions options;
  options.output_dir = out_dir;
  options.search_path = bin.native();
  options.extra_env = {{"DISPLAY", xvfb_->display()}};
  auto image = capture_with_tools(options);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width, 1280u);
  EXPECT_EQ(image->height, 800u);
  EXPECT_TRUE(std::filesystem::is_empty(out_dir));  // the tool's file is gone
}

INSTANTIATE_TEST_SUITE_P(Tools, RealTool, ::testing::Values("scrot", "maim", "import"));

}  // namespace
}  // namespace tallyfern
