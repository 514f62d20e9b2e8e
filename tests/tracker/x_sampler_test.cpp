// sample_input against a real X server, with input made through XTest by xdotool.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "tracker/activity_sampler.h"
#include "tracker/x_probe.h"
#include "tracker/xvfb_server.h"

namespace tallyfern {
namespace {

using test_support::run_program;

// Shares one Xvfb server across the suite; since the server keeps input state between clients,
// each test starts from a known pointer spot and releases what it held.
class XSamplerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new test_support::XvfbServer;
    // A start failure is recorded rather than asserted here, so each test's SetUp reports it
    // through ASSERT_TRUE.
    if (auto problem = server_->start()) start_problem_ = *problem;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(start_problem_.empty()) << start_problem_;
    // Puts the pointer at a known spot; PointerMotionIsActivityWithoutKeystroke waits for 100,100
    // as its baseline.
    xdotool({"mousemove", "100", "100"});
  }

  void TearDown() override {
    // Leave nothing held for the next test.
    xdotool({"keyup", "a", "b", "Menu"});
    // Buttons 1 and 5 are the only ones any test presses.
    for (const char* button : {"1", "5"}) xdotool({"mouseup", button});
  }

  static void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    ASSERT_EQ(run_program(args), 0) << "xdotool " << args[1];
  }

  // xdotool's requests arrive on a connection of their own; the server may not have handled
  // them when the next reading's connection asks. Wait (bounded) until the server shows them.
  static InputSample reading_once(const std::function<bool(const InputSample&)>& settled) {
    // 200 attempts 10 ms apart bound the wait at roughly two seconds plus reading time.
    for (int attempt = 0; attempt < 200; ++attempt) {
      Result<InputSample> sample = sample_input();
      EXPECT_TRUE(sample.has_value()) << (sample ? "" : sample.error().message());
      // A failed reading is reported but retried; only a reading that satisfies settled ends the
      // loop.
      if (sample && settled(*sample)) return *sample;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the X server never showed the expected input";
    // Returns an all-default sample after the failure so the caller can go on and report its own
    // mismatches.
    return {};
  }

  static bool holds(const InputSample& sample, std::uint8_t key) {
    return std::ranges::find(sample.keys, key) != sample.keys.end();
  }

  // Allocated in SetUpTestSuite and deleted in TearDownTestSuite, where the XvfbServer destructor
  // stops Xvfb and restores DISPLAY.
  static inline test_support::XvfbServer* server_ = nullptr;
  static inline std::string start_problem_;
};

constexpr std::uint8_t kKeyA = 38;  // keycodes of the server's default (evdev) keymap
constexpr std::uint8_t kKeyB = 56;

TEST_F(XSamplerTest, ReadsPointerPositionOnTheRoot) {
  xdotool({"mousemove", "123", "45"});
  const InputSample sample =
      reading_once([](const InputSample& s) { return s.x == 123 && s.y == 45; });
  // Only motion happened, so no key or button should show as held.
  EXPECT_EQ(sample.keys, std::vector<std::uint8_t>{});
  EXPECT_EQ(sample.buttons, (std::array<bool, 5>{}));
}

TEST_F(XSamplerTest, KeyHeldAcrossReadingsCountsOnce) {
  ActivityCounters counters;
  // The first reading, taken with nothing held, seeds previous so the key-down shows as a change.
  std::optional<InputSample> previous = reading_once([](const auto&) { return true; });

  xdotool({"keydown", "a"});
  EXPECT_TRUE(count_sample(counters, previous,
                           reading_once([](const auto& s) { return holds(s, kKeyA); })));
  // Three more readings with a still held each count a sampled second but no activity or
  // keystroke, giving 4 sampled, 1 active, 1 keystroke.
  for (int i = 0; i < 3; ++i) {
    Result<InputSample> again = sample_input();
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(holds(*again, kKeyA));
    EXPECT_FALSE(count_sample(counters, previous, *again));
  }
  EXPECT_EQ(counters, (ActivityCounters{.sampled_secs = 4, .active_secs = 1, .keystrokes = 1}));
}

TEST_F(XSamplerTest, TwoKeysPressedBetweenReadingsCountTwo) {
  ActivityCounters counters;
  std::optional<InputSample> previous = reading_once([](const auto&) { return true; });

  xdotool({"keydown", "a", "b"});
  const InputSample both =
      reading_once([](const auto& s) { return holds(s, kKeyA) && holds(s, kKeyB); });
  // Keys are expected in ascending keycode order, 38 then 56.
  EXPECT_EQ(both.keys, (std::vector<std::uint8_t>{kKeyA, kKeyB}));
  // Both keys are new relative to previous, so one reading yields two keystrokes.
  EXPECT_TRUE(count_sample(counters, previous, both));
  EXPECT_EQ(counters, (ActivityCounters{.sampled_secs = 1, .active_secs = 1, .keystrokes = 2}));
}

TEST_F(XSamplerTest, PointerMotionIsActivityWithoutKeystroke) {
  ActivityCounters counters;
  std::optional<InputSample> previous =
      reading_once([](const InputSample& s) { return s.x == 100 && s.y == 100; });

  xdotool({"mousemove", "101", "100"});
  EXPECT_TRUE(count_sample(counters, previous,
                           reading_once([](const InputSample& s) { return s.x == 101; })));
  EXPECT_EQ(counters, (ActivityCounters{.sampled_secs = 1, .active_secs = 1}));
}

TEST_F(XSamplerTest, ButtonPressesCountAsClicks) {
  ActivityCounters counters;
  std::optional<InputSample> previous = reading_once([](const auto&) { return true; });

  xdotool({"mousedown", "1"});
  EXPECT_TRUE(count_sample(counters, previous,
                           reading_once([](const InputSample& s) { return s.buttons[0]; })));
  // Button 1 stays down; pressing 5 adds a second click, so the expected total is two.
  xdotool({"mousedown", "5"});
  EXPECT_TRUE(count_sample(counters, previous,
                           reading_once([](const InputSample& s) { return s.buttons[4]; })));
  EXPECT_EQ(counters, (ActivityCounters{.sampled_secs = 2, .active_secs = 2, .mouse_clicks = 2}));
}

TEST_F(XSamplerTest, UncountedKeycodeNeverCounts) {
  ActivityCounters counters;
  std::optional<InputSample> previous = reading_once([](const auto&) { return true; });

  xdotool({"keydown", "Menu"});  // keycode 135
  // The sampler cannot see the key, so ask the server directly that it is down.
  bool down = false;
  // Same bounded wait as reading_once, but polling the server's own keymap through x_keycode_down.
  for (int attempt = 0; attempt < 200 && !down; ++attempt) {
    down = test_support::x_keycode_down(135);
    if (!down) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(down);

  Result<InputSample> sample = sample_input();
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->keys, std::vector<std::uint8_t>{});
  EXPECT_FALSE(count_sample(counters, previous, *sample));
  // One second sampled with no activity: the held Menu key adds nothing.
  EXPECT_EQ(counters, (ActivityCounters{.sampled_secs = 1}));
}

// Runs outside the fixture, so no Xvfb is started; DISPLAY is pointed at an unused display number,
// then restored, or unset if it was unset before.
TEST(XSamplerWithoutServer, FailsWhenTheDisplayCannotBeOpened) {
  const char* saved = std::getenv("DISPLAY");
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("DISPLAY", ":65000", 1);  // no server listens there

  Result<InputSample> sample = sample_input();
  ASSERT_FALSE(sample.has_value());
  EXPECT_EQ(sample.error().message(), "cannot open the X display");

  previous ? setenv("DISPLAY", previous->c_str(), 1) : unsetenv("DISPLAY");
}

}  // namespace
}  // namespace tallyfern
