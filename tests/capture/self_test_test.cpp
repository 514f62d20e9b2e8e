#include "capture/self_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>

#include "capture/post_process.h"
#include "peers.h"

namespace tallyfern {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::pattern_image;
using testing::png_bytes;

// Runs the self-test with scripted shots in a private temporary directory.
class SelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    ::unsetenv("XDG_SESSION_TYPE");
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("PATH", (tmp_.path() / "no-tools").c_str(), 1);
  }

  int run(std::uint32_t count, std::vector<Result<std::vector<std::uint8_t>>> shots) {
    std::size_t next = 0;
    SelfTestHooks hooks;
    hooks.shoot = [&] { return shots.at(next++); };
    hooks.sleep = [&](std::chrono::seconds pause) { sleeps_.push_back(pause); };
    hooks.out = &out_;
    return capture_self_test(count, hooks);
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

  testing::TempDir tmp_;
  std::ostringstream out_;
  std::vector<std::chrono::seconds> sleeps_;
};

std::vector<std::uint8_t> content_shot() {
  return png_bytes(pattern_image(1440, 900));
}
std::vector<std::uint8_t> blank_shot() {
  return png_bytes(make_image(1440, 900, ColorType::Rgba, 8));
}

TEST_F(SelfTest, ReportsTheEnvironmentAndPasses) {
  ::setenv("WAYLAND_DISPLAY", "", 1);
  EXPECT_EQ(run(1, {content_shot()}), 0);
  const auto l = lines();
  ASSERT_GE(l.size(), 12u);
  EXPECT_EQ(l[0], "Tallyfern tracker — screen capture self-test");
  EXPECT_EQ(l[1], "");
  EXPECT_EQ(l[2], "  app version   : 0.1.20");
  EXPECT_EQ(l[3], "  platform      : linux");
  EXPECT_EQ(l[4], "  session type  : (unset) (WAYLAND_DISPLAY set)");
  EXPECT_EQ(l[5], "  desktop       : (unset)");
  EXPECT_EQ(l[6], "  screenshot CLI: none installed (the desktop portal will be used)");
  EXPECT_EQ(l[7], "");
  EXPECT_THAT(l[8], MatchesRegex("  shot 1/1: OK  1440x900  [0-9]+ KB  [0-9]+ ms  content OK"));
  const auto saved = tmp_.path() / "tallyfern-capture-test" / "shot-1.png";
  EXPECT_EQ(l[9], "             saved " + saved.native());
  EXPECT_TRUE(std::filesystem::exists(saved));
  EXPECT_EQ(l[10], "");
  EXPECT_EQ(l[11], "RESULT: PASS — 1/1 screenshots captured with real content.");
  EXPECT_EQ(l[12], "Open the files above to confirm they show your screen, then delete them.");
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(SelfTest, SessionAndDesktopValuesAndInstalledTools) {
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
  const auto bin = tmp_.path() / "bin";
  std::filesystem::create_directories(bin / "grim");  // a directory does not count
  testing::write_file(bin / "scrot", std::string("not even executable"));
  testing::write_file(bin / "import", std::string("#!/bin/sh\n"));  // not probed
  testing::write_file(tmp_.path() / "maim", std::string(""));
  ::setenv("PATH", (bin.native() + ":" + tmp_.path().native()).c_str(), 1);
  run(1, {content_shot()});
  const auto l = lines();
  EXPECT_EQ(l[4], "  session type  : x11");
  EXPECT_EQ(l[5], "  desktop       : XFCE");
  EXPECT_EQ(l[6], "  screenshot CLI: scrot, maim");
}

TEST_F(SelfTest, OneBlankShotOfTwoFails) {
  EXPECT_EQ(run(2, {content_shot(), blank_shot()}), 1);
  const std::string text = out_.str();
  EXPECT_THAT(text, HasSubstr("  shot 2/2: OK  1440x900  "));
  EXPECT_THAT(text, HasSubstr("⚠ IMAGE LOOKS BLANK — capture returned an empty screen\n"));
  EXPECT_THAT(text, HasSubstr("\nRESULT: FAIL — 1/2 usable. Paste this output to support.\n"));
  EXPECT_EQ(sleeps_, std::vector<std::chrono::seconds>{std::chrono::seconds(2)});
}

TEST_F(SelfTest, FailedAndUndecodableShotsAreNotUsable) {
  EXPECT_EQ(run(3, {fail("boom"), std::vector<std::uint8_t>{1, 2, 3}, content_shot()}), 1);
  const std::string text = out_.str();
  EXPECT_THAT(text, HasSubstr("  shot 1/3: FAILED — boom\n  shot 2/3: OK  0x0  0 KB  "));
  EXPECT_THAT(text, HasSubstr("RESULT: FAIL — 1/3 usable."));
  // Sleeps fall between shots, after a failed one too, never after the last.
  EXPECT_EQ(sleeps_.size(), 2u);
}

TEST_F(SelfTest, PlantedLinkIsNotFollowed) {
  testing::TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(),
                                            tmp_.path() / "tallyfern-capture-test");
  EXPECT_EQ(run(1, {content_shot()}), 0);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  const auto l = lines();
  EXPECT_THAT(l[9], MatchesRegex(".*/tallyfern-capture-test-.{6}/shot-1\\.png"));
  const std::string saved = l[9].substr(l[9].find("saved ") + 6);
  EXPECT_TRUE(std::filesystem::exists(saved));
  struct stat info {};
  ASSERT_EQ(::stat(std::filesystem::path(saved).parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(BlankTest, SamplesEveryNinetySeventhPixel) {
  Image image = make_image(997, 3, ColorType::Rgba, 8);
  EXPECT_TRUE(looks_blank(image));
  image.pixels[4 * 1] = 9;  // not a sampled pixel
  EXPECT_TRUE(looks_blank(image));
  image.pixels[4 * 997 + 3] = 1;  // sampled, alpha differs
  EXPECT_FALSE(looks_blank(image));
  Image tiny = make_image(30, 30, ColorType::Rgba, 8);  // one sample only
  tiny.pixels[5] = 200;
  EXPECT_TRUE(looks_blank(tiny));
}

TEST(InstalledTools, NothingWithoutPath) {
  EXPECT_TRUE(find_installed_tool(probed_tools(), std::nullopt).empty());
}

}  // namespace
}  // namespace tallyfern
