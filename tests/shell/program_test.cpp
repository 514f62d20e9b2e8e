// The built program's exit codes: 101 when the shell cannot be built, 0 when the window closes.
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

// The program started with a private home and its standard error kept in a file.
class Program {
 public:
  Program(const TempDir& home, const std::string& display) : stderr_path_(home.path() / "stderr") {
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

TEST(Program, OpensItsWindowAndEndsWith0WhenTheWindowIsClosed) {
  testing::XvfbServer xvfb;
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  TempDir home;
  Program program(home, xvfb.name());

  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(xvfb.name().c_str()));
  ASSERT_TRUE(display);
  Window window = 0;
  for (int attempt = 0; attempt < 1200 && window == 0; ++attempt) {
    window = find_window(display.get(), DefaultRootWindow(display.get()), kWindowTitle);
    if (window == 0) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(program.wait(0s)) << program.standard_error();
  }
  ASSERT_NE(window, 0u) << "no window titled " << kWindowTitle;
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

}  // namespace
}  // namespace tallyfern
