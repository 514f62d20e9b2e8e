// The built program's exit codes: 101 when the shell cannot be built, 0 when the window closes,
// also while background work is still running.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "page_driver.h"
#include "support/fake_http_server.h"
#include "xvfb.h"

// Xlib defines macros (None, Bool) that clash with GoogleTest's names, so it comes last.
// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace tallyfern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kWindowTitle = "Tallyfern - Time Tracking";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tallyfern-program-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// The program started with a private home and its standard error kept in a file; `extra` is set
// in its environment last.
class Program {
 public:
  Program(const TempDir& home, const std::string& display, const Environment& extra = {})
      : stderr_path_(home.path() / "stderr") {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("HOME", home.path().c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
      ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      ::unsetenv("WAYLAND_DISPLAY");
      ::unsetenv("GDK_BACKEND");
      if (display.empty()) {
        ::unsetenv("DISPLAY");
      } else {
        ::setenv("DISPLAY", display.c_str(), 1);
      }
      for (const auto& [name, value] : extra) ::setenv(name.c_str(), value.c_str(), 1);
      if (!std::freopen(stderr_path_.c_str(), "w", stderr)) ::_exit(126);
      ::execl(TALLYFERN_TRACKER_EXE, TALLYFERN_TRACKER_EXE, static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit code, or nothing when the program is still running after `guard`.
  std::optional<int> wait(std::chrono::seconds guard) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (!exit_code_ && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    return exit_code_;
  }

  std::string standard_error() const {
    std::ifstream in(stderr_path_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  fs::path stderr_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

Window find_window(Display* display, Window parent, const std::string& title) {
  Window root = 0, parent_of = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, parent, &root, &parent_of, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    char* name = nullptr;
    // GTK also names its hidden group-leader window; only the shown one counts.
    XWindowAttributes attributes{};
    const bool shown = XGetWindowAttributes(display, children[i], &attributes) &&
                       attributes.map_state == IsViewable;
    if (shown && XFetchName(display, children[i], &name) && name != nullptr) {
      if (title == name) found = children[i];
      XFree(name);
    }
    if (found == 0) found = find_window(display, children[i], title);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Asks the window to close the way a window manager does.
void send_delete_window(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

TEST(Program, EndsWith101AndSaysWhyWhenTheShellCannotBeBuilt) {
  TempDir home;
  Program program(home, "");
  EXPECT_EQ(program.wait(60s), 101);
  EXPECT_TRUE(program.standard_error().starts_with("error while running the Tallyfern tracker: "))
      << program.standard_error();
}

// The program's shown window, once it is there; 0 when the program ended first or no window came.
Window wait_for_window(Display* display, Program& program) {
  for (int attempt = 0; attempt < 1200 && !program.wait(0s); ++attempt) {
    if (Window window = find_window(display, DefaultRootWindow(display), kWindowTitle))
      return window;
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Program, OpensItsWindowAndEndsWith0WhenTheWindowIsClosed) {
  testing::XvfbServer xvfb;
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  TempDir home;
  Program program(home, xvfb.name());

  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(xvfb.name().c_str()));
  ASSERT_TRUE(display);
  const Window window = wait_for_window(display.get(), program);
  ASSERT_NE(window, 0u) << "no window titled " << kWindowTitle << "\n" << program.standard_error();
  XWindowAttributes attributes{};
  XGetWindowAttributes(display.get(), window, &attributes);
  EXPECT_EQ(attributes.width, 440);
  EXPECT_EQ(attributes.height, 680);
  // The data directory was made by the setup hook once the window existed.
  for (int attempt = 0;
       attempt < 200 && !fs::exists(home.path() / "data" / "com.tallyfern.tracker"); ++attempt) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(fs::exists(home.path() / "data" / "com.tallyfern.tracker"));

  send_delete_window(display.get(), window);
  EXPECT_EQ(program.wait(60s), 0) << program.standard_error();
}

// Stands for the screenshot tool the capture chain tries first, still at work when the window
// closes: it leaves its pid in `started`, then runs until the program, ending, takes away the
// private folder it was told to write into, and fails. So the capture goes on to its next step
// at the very moment the process ends.
std::string slow_tool_script(const fs::path& started) {
  return fmt::format(R"(#!/bin/sh
echo $$ > '{0}.part' && mv '{0}.part' '{0}'
folder=$(dirname "$1")
n=0
while [ -d "$folder" ] && [ $n -lt 20000000 ]; do n=$((n + 1)); done
exit 1
)",
                     started.string());
}

// Ends the fake tool should it outlive the program, and only when the pid it left is still the
// tool's own (its command line names the test's folder).
struct ToolReaper {
  fs::path started;
  ~ToolReaper() {
    pid_t pid = 0;
    if (!(std::ifstream(started) >> pid) || pid <= 0) return;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(cmdline),
                           std::istreambuf_iterator<char>()};
    if (text.find(started.parent_path().string()) != std::string::npos) ::kill(pid, SIGKILL);
  }
};

TEST(Program, EndsWith0WhenTheWindowIsClosedDuringACapture) {
  // Without RandR the first-monitor capture fails and the chain goes on to the tools.
  testing::XvfbServer xvfb(testing::XvfbServer::Randr::Off);
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  // Nothing is scripted (every request gets 501): sync and realtime only note their failures.
  testing::FakeHttpServer service;
  TempDir home;
  const fs::path data = home.path() / "data" / "com.tallyfern.tracker";
  const fs::path tools = home.path() / "tools";
  const fs::path tmp = home.path() / "tmp";
  for (const fs::path& dir : {data, tools, tmp}) fs::create_directories(dir);
  const nlohmann::json settings{{"api_base", service.base_url()}, {"interval_secs", 30},
                                {"screenshot_max_width", 640},    {"capture_screenshots", true},
                                {"blur_screenshots", false},      {"skip_idle", false},
                                {"idle_timeout_secs", 0}};
  write_text(data / "settings.json", settings.dump());
  write_text(data / "device_token", "tfp_Cl0se.during-capture");
  const ToolReaper reaper{home.path() / "tool-started"};
  write_text(tools / "grim", slow_tool_script(reaper.started));
  fs::permissions(tools / "grim", fs::perms::owner_all);

  const std::uint16_t inspector_port = testing::free_loopback_port();
  const char* path = std::getenv("PATH");
  Program program(home, xvfb.name(),
                  {{"PATH", tools.string() + ":" + (path ? path : "/usr/bin:/bin")},
                   {"TMPDIR", tmp.string()},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()},
                   {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"},
                   {"TALLYFERN_AUTOMATION", "1"},
                   {"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(inspector_port)}});
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(xvfb.name().c_str()));
  ASSERT_TRUE(display);
  const Window window = wait_for_window(display.get(), program);
  ASSERT_NE(window, 0u) << "no window titled " << kWindowTitle << "\n" << program.standard_error();

  // The page starts a session, as its Start button does.
  testing::PageDriver driver(inspector_port);
  const Result<void> attached = driver.attach(60s);
  ASSERT_TRUE(attached) << attached.error().message();
  Result<nlohmann::json> started = fail("not tried");
  for (int attempt = 0; attempt < 100 && !(started && *started == "started"); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    started = driver.run_async(
        R"(window.__TALLYFERN__.invoke("start_tracking", { contractId: "c-1", memo: "" })
             .then(() => done("started"), (failure) => done(String(failure)));)");
  }
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(*started, "started");

  // The block's screenshot is due within its first 30 seconds.
  for (int attempt = 0; attempt < 1200 && !fs::exists(reaper.started); ++attempt) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(fs::exists(reaper.started)) << "no capture reached the tools\n"
                                          << program.standard_error();

  send_delete_window(display.get(), window);
  EXPECT_EQ(program.wait(60s), 0) << program.standard_error();
  const std::string errors = program.standard_error();
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
  // The capture's private folder, left empty by the tool, is still cleaned up.
  EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace
}  // namespace tallyfern
