// The capture switch of the built program: its entry applies the environment defaults, then
// finds the switch and runs the self-test instead of the window, and ends with its verdict.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "peers.h"

namespace tallyfern {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// Counts the windows any client creates on a display from now on.
class WindowWatch {
 public:
  explicit WindowWatch(const std::string& display)
      : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_.get()) != 0) return;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data->root;
    const std::uint32_t mask[] = {XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
    xcb_change_window_attributes(connection_.get(), root, XCB_CW_EVENT_MASK, mask);
    round_trip();
    watching_ = true;
  }

  bool watching() const { return watching_; }

  int windows_created() {
    round_trip();  // every request made before now has been handled and its events sent
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_.get())) {
      if ((event->response_type & 0x7f) == XCB_CREATE_NOTIFY) ++created_;
      std::free(event);
    }
    return created_;
  }

 private:
  struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
  };

  void round_trip() {
    std::free(xcb_get_input_focus_reply(connection_.get(), xcb_get_input_focus(connection_.get()),
                                        nullptr));
  }

  std::unique_ptr<xcb_connection_t, Disconnect> connection_;
  bool watching_ = false;
  int created_ = 0;
};

class CaptureSwitchProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new testing::Xvfb(1280, 800); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override { std::filesystem::create_directory(home()); }

  // The program with `--capture-test 2`, a private home and temporary directory, no session bus,
  // and only the environment given here (plus the sanitizers' settings of this test run).
  testing::ProcessResult run_program(const std::string& display, const std::string& path,
                                     std::vector<std::string> env = {}) {
    env.insert(env.end(),
               {"TMPDIR=" + tmp_.path().native(), "PATH=" + path, "DISPLAY=" + display,
                "HOME=" + home().native(), "XDG_DATA_HOME=" + (home() / "data").native(),
                "XDG_CONFIG_HOME=" + (home() / "config").native(),
                "XDG_CACHE_HOME=" + (home() / "cache").native(),
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (tmp_.path() / "no-bus").native()});
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return testing::run_process({TALLYFERN_TRACKER_EXE, "--capture-test", "2"}, env);
  }

  std::filesystem::path home() const { return tmp_.path() / "home"; }

  // A directory holding one fake screenshot tool, `grim`, that writes its environment to
  // `env_file` and leaves no picture.
  std::filesystem::path tool_recording_env(const std::filesystem::path& env_file) const {
    const auto bin = tmp_.path() / "bin";
    std::filesystem::create_directory(bin);
    testing::write_file(bin / "grim",
                        "#!/bin/sh\n/usr/bin/env > '" + env_file.native() + "'\nexit 1\n");
    std::filesystem::permissions(bin / "grim", std::filesystem::perms::owner_all);
    return bin;
  }

  static testing::Xvfb* xvfb_;
  TempDir tmp_;
};

testing::Xvfb* CaptureSwitchProgram::xvfb_ = nullptr;

TEST_F(CaptureSwitchProgram, PassesUnderXvfbWithoutAWindowOrData) {
  xvfb_->paint(0x000080, 0xffa500);
  WindowWatch windows(xvfb_->display());
  ASSERT_TRUE(windows.watching());
  const auto result = run_program(xvfb_->display(), "/usr/bin:/bin");
  EXPECT_EQ(result.exit_code, 0) << result.out;
  EXPECT_THAT(result.out, HasSubstr("Tallyfern tracker — screen capture self-test\n"));
  EXPECT_THAT(result.out, HasSubstr("  shot 2/2: OK  1280x800  "));
  EXPECT_THAT(result.out,
              HasSubstr("RESULT: PASS — 2/2 screenshots captured with real content.\n"));
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "tallyfern-capture-test" / "shot-2.png"));
  // Nothing of the shell ran: no window was made, no data directory or settings were created.
  EXPECT_EQ(windows.windows_created(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(home()));
}

TEST_F(CaptureSwitchProgram, FailsWithTheWholeChainWhenNothingWorks) {
  const auto empty = tmp_.path() / "empty";
  std::filesystem::create_directory(empty);
  const auto result = run_program("", empty.native());
  EXPECT_EQ(result.exit_code, 1) << result.out;
  EXPECT_THAT(result.out, HasSubstr("  shot 1/2: FAILED — enumerate monitors: "));
  EXPECT_THAT(result.out, HasSubstr("; no working Linux screen-capture path. no screenshot tool "
                                    "(tried: none installed); gnome-shell d-bus: session bus: "));
  EXPECT_THAT(result.out, HasSubstr("; desktop portal: session bus: "));
  EXPECT_THAT(result.out, HasSubstr("RESULT: FAIL — 0/2 usable."));
  EXPECT_TRUE(std::filesystem::is_empty(home()));
}

TEST_F(CaptureSwitchProgram, EnvironmentDefaultsAreSetBeforeTheSelfTestRuns) {
  // Without a display the chain reaches the tools, which see what the program set.
  const auto env_file = tmp_.path() / "grim-env";
  const auto bin = tool_recording_env(env_file);
  const auto result = run_program("", bin.native(), {"LIBGL_ALWAYS_SOFTWARE=0"});
  EXPECT_EQ(result.exit_code, 1) << result.out;
  EXPECT_THAT(result.out, HasSubstr("no screenshot tool (tried: grim)"));
  std::ifstream in(env_file);
  const std::string env{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_THAT(env, HasSubstr("WEBKIT_DISABLE_DMABUF_RENDERER=1\n"));
  EXPECT_THAT(env, HasSubstr("WEBKIT_DISABLE_COMPOSITING_MODE=1\n"));
  EXPECT_THAT(env, HasSubstr("LIBGL_ALWAYS_SOFTWARE=0\n"));  // present: kept
  EXPECT_THAT(env, HasSubstr("GALLIUM_DRIVER=llvmpipe\n"));
  EXPECT_THAT(env, ::testing::Not(HasSubstr("GDK_BACKEND=")));  // the tools never see it
  EXPECT_THAT(env, ::testing::Not(HasSubstr("JSC_")));  // nor script engine settings of ours
}

}  // namespace
}  // namespace tallyfern
