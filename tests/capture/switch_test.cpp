#include <gtest/gtest.h>

#include <cstdlib>

#include "main/capture_switch.h"
#include "main/env_defaults.h"

namespace tallyfern {
namespace {

struct SwitchCase {
  std::vector<std::string_view> args;
  std::optional<std::uint32_t> shots;
};

class CaptureSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(CaptureSwitch, FindsTheSwitchAndItsCount) {
  EXPECT_EQ(capture_test_shot_count(GetParam().args), GetParam().shots);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureSwitch,
    ::testing::Values(SwitchCase{{"tallyfern-tracker"}, std::nullopt},
                      SwitchCase{{"tallyfern-tracker", "--capture-test=5"}, std::nullopt},
                      SwitchCase{{"tallyfern-tracker", "--capture-test"}, 3},
                      SwitchCase{{"tallyfern-tracker", "--capture-test", "0"}, 1},
                      SwitchCase{{"tallyfern-tracker", "--capture-test", "50"}, 20},
                      SwitchCase{{"tallyfern-tracker", "--capture-test", "+7"}, 7},
                      SwitchCase{{"tallyfern-tracker", "--capture-test", "-5"}, 3},
                      SwitchCase{{"tallyfern-tracker", "--capture-test", "x"}, 3},
                      SwitchCase{{"tallyfern-tracker", "--capture-test", ""}, 3},
                      SwitchCase{{"tallyfern-tracker", "--capture-test", "+"}, 3},
                      SwitchCase{{"tallyfern-tracker", "--capture-test", " 4"}, 3},
                      SwitchCase{{"tallyfern-tracker", "--capture-test", "99999999999"}, 3},
                      SwitchCase{{"tallyfern-tracker", "--capture-test", "4294967295"}, 20},
                      SwitchCase{{"tallyfern-tracker", "--verbose", "--capture-test", "2",
                                  "--capture-test", "9"},
                                 2},
                      SwitchCase{{"--capture-test", "5"}, 5}));  // even in the program name's place

TEST(EnvironmentDefaults, SetsOnlyWhatIsAbsent) {
  ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  ::unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "0", 1);
  ::unsetenv("GALLIUM_DRIVER");
  ::setenv("GDK_BACKEND", "", 1);
  ::unsetenv("JSC_useDFGJIT");
  ::setenv("JSC_numberOfGCMarkers", "4", 1);
  ::unsetenv("JSC_percentCPUPerMBForEdenTimer");
  ::setenv("JSC_percentCPUPerMBForFullTimer", "0.01", 1);
  apply_environment_defaults();
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
  EXPECT_STREQ(std::getenv("LIBGL_ALWAYS_SOFTWARE"), "0");
  EXPECT_STREQ(std::getenv("GALLIUM_DRIVER"), "llvmpipe");
  EXPECT_STREQ(std::getenv("GDK_BACKEND"), "");
  EXPECT_STREQ(std::getenv("JSC_useDFGJIT"), "false");
  EXPECT_STREQ(std::getenv("JSC_numberOfGCMarkers"), "4");
  EXPECT_STREQ(std::getenv("JSC_percentCPUPerMBForEdenTimer"), "0.00025");
  EXPECT_STREQ(std::getenv("JSC_percentCPUPerMBForFullTimer"), "0.01");
  ::unsetenv("GDK_BACKEND");
  apply_environment_defaults();
  EXPECT_STREQ(std::getenv("GDK_BACKEND"), "x11");
}

TEST(CaptureSwitch, AbsentSwitchRunsNothing) {
  char name[] = "tallyfern-tracker";
  char other[] = "--capture-test=5";
  char* argv[] = {name, other, nullptr};
  EXPECT_EQ(run_capture_switch(2, argv), std::nullopt);
}

}  // namespace
}  // namespace tallyfern
