#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "common/env.h"
#include "main/capture_switch.h"
#include "main/env_defaults.h"
#include "support/scoped_env.h"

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

TEST(EnvironmentDefaults, SetsOnlyWhatIsAbsentAndRecordsWhatItSet) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // what the user started the program with
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt, "1"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt, "1"},
      {"LIBGL_ALWAYS_SOFTWARE", "0", "0"},
      {"GALLIUM_DRIVER", std::nullopt, "llvmpipe"},
      {"GDK_BACKEND", "", ""},
      // One script engine setting; the others are left to the engine.
      {"JSC_numberOfGCMarkers", std::nullopt, "1"},
      {"JSC_useDFGJIT", std::nullopt, std::nullopt},
      {"JSC_percentCPUPerMBForEdenTimer", std::nullopt, std::nullopt},
      {"JSC_percentCPUPerMBForFullTimer", std::nullopt, std::nullopt},
  };
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  for (const Case& c : cases) env.push_back(std::make_unique<testing::ScopedEnv>(c.name, c.before));
  apply_environment_defaults();
  const std::vector<std::string> recorded = env_defaults_applied();
  for (const Case& c : cases) {
    EXPECT_EQ(env_var(c.name), c.after) << c.name;
    // Recorded exactly when set here, never when the user's value was kept.
    const bool set_here = !c.before && c.after;
    EXPECT_EQ(std::ranges::count(recorded, c.name), set_here ? 1 : 0) << c.name;
  }

  ::unsetenv("GDK_BACKEND");
  apply_environment_defaults();
  EXPECT_STREQ(std::getenv("GDK_BACKEND"), "x11");
  EXPECT_EQ(std::ranges::count(env_defaults_applied(), "GDK_BACKEND"), 1);
}

TEST(CaptureSwitch, AbsentSwitchRunsNothing) {
  char name[] = "tallyfern-tracker";
  char other[] = "--capture-test=5";
  char* argv[] = {name, other, nullptr};
  EXPECT_EQ(run_capture_switch(2, argv), std::nullopt);
}

}  // namespace
}  // namespace tallyfern
