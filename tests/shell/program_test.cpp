// The built program's exit codes: 101 when the shell cannot be built, 0 when the window closes,
// also while background work is still running.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "page_driver.h"
#include "queue/queue.h"
#include "support/fake_http_server.h"
#include "xvfb.h"

// Xlib defines macros (None, Bool) that clash with GoogleTest's names, so it comes last.
// clang-format off
#include "x_windows.h"
// clang-format on

namespace tallyfern {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DisplayCloser;
using testing::find_window;
using testing::send_delete_window;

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
// in its environment last, and the signals in `ignored` are ignored from its start on (as
// `nohup` does for SIGHUP, and a script for the SIGINT of its background jobs).
class Program {
 public:
  Program(const TempDir& home, const std::string& display, const Environment& extra = {},
          const std::vector<int>& ignored = {})
      : stderr_path_(home.path() / "stderr") {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Whatever the test itself was started with (`nohup`, a script's background job), the
      // program starts with the end signals as a desktop session gives them, but for `ignored`.
      for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, SIG_DFL);
      for (const int signal : ignored) ::signal(signal, SIG_IGN);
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

  pid_t pid() const { return pid_; }

  std::string standard_error() const {
    std::ifstream in(stderr_path_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  fs::path stderr_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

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

// What a program needs to be driven through its page by a test, with no session bus and its
// temporary files in `tmp`.
Environment driven_program_environment(const TempDir& home, const fs::path& tmp,
                                       std::uint16_t inspector_port) {
  return {{"TMPDIR", tmp.string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()},
          {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1"},
          {"TALLYFERN_AUTOMATION", "1"},
          {"WEBKIT_INSPECTOR_SERVER", "127.0.0.1:" + std::to_string(inspector_port)}};
}

// Settings and a device token for a program paired with `service`. Nothing is scripted there
// (every request gets 501): sync and realtime only note their failures, and queued blocks stay.
void write_paired_data_dir(const fs::path& data, const testing::FakeHttpServer& service,
                           std::int64_t interval_secs) {
  fs::create_directories(data);
  const nlohmann::json settings{{"api_base", service.base_url()}, {"interval_secs", interval_secs},
                                {"screenshot_max_width", 640},    {"capture_screenshots", true},
                                {"blur_screenshots", false},      {"skip_idle", false},
                                {"idle_timeout_secs", 0}};
  write_text(data / "settings.json", settings.dump());
  write_text(data / "device_token", "tfp_Pr0gram.end-token");
}

// Attaches to the program's page and starts a session there, as its Start button does, trying
// again while the page is still starting.
Result<void> start_session_from_page(testing::PageDriver& driver, const std::string& memo) {
  if (Result<void> attached = driver.attach(60s); !attached) return attached;
  const std::string script = fmt::format(
      R"(window.__TALLYFERN__.invoke("start_tracking", {{ contractId: "c-1", memo: {} }})
             .then(() => done("started"), (failure) => done(String(failure)));)",
      nlohmann::json(memo).dump());
  Result<nlohmann::json> started = fail("not tried");
  for (int attempt = 0; attempt < 100 && !(started && *started == "started"); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(100ms);
    started = driver.run_async(script);
  }
  if (!started) return fail(started.error());
  if (*started != "started") return fail(started->dump());
  return {};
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

// Puts the screenshot tool of `slow_tool_script` first on the program's PATH. Without RandR
// (`XvfbServer::Randr::Off`) the first-monitor capture fails and the chain goes on to it.
void add_slow_screenshot_tool(const TempDir& home, const ToolReaper& reaper,
                              Environment& environment) {
  const fs::path tools = home.path() / "tools";
  fs::create_directories(tools);
  write_text(tools / "grim", slow_tool_script(reaper.started));
  fs::permissions(tools / "grim", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  environment.emplace_back("PATH", tools.string() + ":" + (path ? path : "/usr/bin:/bin"));
}

TEST(Program, EndsWith0WhenTheWindowIsClosedDuringACapture) {
  testing::XvfbServer xvfb(testing::XvfbServer::Randr::Off);
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  testing::FakeHttpServer service;
  TempDir home;
  const fs::path tmp = home.path() / "tmp";
  fs::create_directories(tmp);
  write_paired_data_dir(home.path() / "data" / "com.tallyfern.tracker", service, 30);
  const ToolReaper reaper{home.path() / "tool-started"};

  const std::uint16_t inspector_port = testing::free_loopback_port();
  Environment environment = driven_program_environment(home, tmp, inspector_port);
  add_slow_screenshot_tool(home, reaper, environment);
  Program program(home, xvfb.name(), environment);
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(xvfb.name().c_str()));
  ASSERT_TRUE(display);
  const Window window = wait_for_window(display.get(), program);
  ASSERT_NE(window, 0u) << "no window titled " << kWindowTitle << "\n" << program.standard_error();

  testing::PageDriver driver(inspector_port);
  const Result<void> started = start_session_from_page(driver, "");
  ASSERT_TRUE(started) << started.error().message();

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
  // The end waited for the block's screenshot no longer than it may, and queued the block
  // without it.
  const std::vector<PendingInterval> queued =
      open_queue((home.path() / "data" / "com.tallyfern.tracker" / "queue.db").string())
          .value()
          ->read_batch(10)
          .value();
  ASSERT_EQ(queued.size(), 1U);
  EXPECT_EQ(queued[0].contract_id, "c-1");
  EXPECT_TRUE(queued[0].png.empty());
}

// Whole seconds from one time text of the program's to a later one on the same day.
std::int64_t seconds_between(const std::string& from, const std::string& to) {
  const auto seconds_of_day = [](const std::string& text) {
    int hours = 0, minutes = 0, seconds = 0;
    std::sscanf(text.c_str(), "%*d-%*d-%*dT%d:%d:%d", &hours, &minutes, &seconds);
    return std::int64_t{hours} * 3600 + minutes * 60 + seconds;
  };
  return seconds_of_day(to) - seconds_of_day(from);
}

// Whether the program's main thread waits in poll() on one descriptor, as for the reply to an
// X request; its loop waits on many.
bool awaits_one_descriptor(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string descriptors;
  std::string count;
  if (!(in >> number >> descriptors >> count)) return false;
  return (number == SYS_ppoll
#ifdef SYS_poll
          || number == SYS_poll
#endif
          ) &&
         count == "0x1";
}

// How a tracking program is told to end, a few seconds into a ten-minute block.
enum class End {
  CloseWindow,
  Signal,
  Restart,
  DisplayGone,
  // The window's close and `signal` wait together, as at a logout, which closes the windows and
  // signals their programs at once. The close, met first, ends the program, and only once.
  CloseWindowAndSignal,
  // The signals `ignored_at_start` first, which leave the program running; then `signal`.
  IgnoredSignalsThenSignal,
  // `signal` while a restart prepares: the restart waits for the block's closing screenshot,
  // which a held-up capture does not give for seconds. The program ends instead of relaunching.
  SignalDuringRestart,
  // The same with the window's close in place of the signal: the program ends with 0 instead of
  // relaunching.
  CloseWindowDuringRestart,
};

struct EndCase {
  const char* name;
  End end;
  int signal;     // for the ends that send one
  int exit_code;  // for the ends that end the process
  std::vector<int> ignored_at_start = {};
  bool capture_held_up = false;  // the screenshot tools do not return
};

void PrintTo(const EndCase& c, std::ostream* out) {
  *out << c.name;
}

class ProgramEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(ProgramEndTest, QueuesTheBlockInProgress) {
  const EndCase& c = GetParam();
  testing::XvfbServer xvfb(c.capture_held_up ? testing::XvfbServer::Randr::Off
                                             : testing::XvfbServer::Randr::On);
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  testing::FakeHttpServer service;
  TempDir home;
  const fs::path data = home.path() / "data" / "com.tallyfern.tracker";
  const fs::path tmp = home.path() / "tmp";
  fs::create_directories(tmp);
  write_paired_data_dir(data, service, 600);
  const std::uint16_t inspector_port = testing::free_loopback_port();
  Environment environment = driven_program_environment(home, tmp, inspector_port);
  // Freed toolkit objects go straight back to the allocator, where the sanitizer watches them:
  // a touch of the destroyed window is caught.
  environment.emplace_back("G_SLICE", "always-malloc");
  const ToolReaper reaper{home.path() / "tool-started"};
  if (c.capture_held_up) add_slow_screenshot_tool(home, reaper, environment);
  Program program(home, xvfb.name(), environment, c.ignored_at_start);
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(xvfb.name().c_str()));
  ASSERT_TRUE(display);
  const Window window = wait_for_window(display.get(), program);
  ASSERT_NE(window, 0u) << "no window titled " << kWindowTitle << "\n" << program.standard_error();
  testing::PageDriver driver(inspector_port);
  const Result<void> started = start_session_from_page(driver, "Closing the day");
  ASSERT_TRUE(started) << started.error().message();

  std::int64_t seconds_shown = 0;
  for (int attempt = 0; attempt < 600 && seconds_shown < 5; ++attempt) {
    std::this_thread::sleep_for(100ms);
    const Result<nlohmann::json> shown = driver.run_async(
        R"(window.__TALLYFERN__.invoke("status").then((s) => done(s.seconds_elapsed));)");
    if (shown && shown->is_number_integer()) seconds_shown = shown->get<std::int64_t>();
  }
  ASSERT_GE(seconds_shown, 5) << "the session did not run";

  std::vector<PendingInterval> queued;
  switch (c.end) {
    case End::CloseWindow: send_delete_window(display.get(), window); break;
    case End::Signal: ASSERT_EQ(::kill(program.pid(), c.signal), 0); break;
    case End::Restart:
      // Never answered: the process is replaced.
      (void)driver.run_async(R"(window.__TALLYFERN__.invoke("restart_app"); done(null);)");
      break;
    case End::DisplayGone:
      display.reset();
      xvfb.stop();
      break;
    case End::CloseWindowAndSignal: {
      // Both come while the program's main thread is held up, so that one turn of its loop
      // meets both. It is held in a round trip to the X server, which the test has grabbed:
      // the toolkit asks where its window went after the move made under the grab. Its
      // configure event then takes one turn on its own, and the next meets the close and the
      // signal together, the close first.
      XGrabServer(display.get());
      XMoveWindow(display.get(), window, 7, 7);
      XSync(display.get(), False);
      for (int attempt = 0; attempt < 200 && !awaits_one_descriptor(program.pid()); ++attempt) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(awaits_one_descriptor(program.pid())) << "the program was not held up";
      ASSERT_EQ(::kill(program.pid(), c.signal), 0);
      send_delete_window(display.get(), window);
      // Time for the signal to be taken and to reach the loop.
      std::this_thread::sleep_for(500ms);
      XUngrabServer(display.get());
      XSync(display.get(), False);
      break;
    }
    case End::IgnoredSignalsThenSignal:
      for (const int ignored : c.ignored_at_start) ASSERT_EQ(::kill(program.pid(), ignored), 0);
      EXPECT_FALSE(program.wait(3s)) << "an ignored signal ended the program\n"
                                     << program.standard_error();
      ASSERT_EQ(::kill(program.pid(), c.signal), 0);
      break;
    case End::SignalDuringRestart:
    case End::CloseWindowDuringRestart: {
      // The driver's script is answered only once the program's main thread is free again,
      // after the restart's preparation: it waits on a thread of its own.
      const std::future<Result<nlohmann::json>> restart = std::async(std::launch::async, [&] {
        return driver.run_async(R"(window.__TALLYFERN__.invoke("restart_app"); done(null);)");
      });
      // The restart has stopped the session, whose closing screenshot has reached the tool.
      for (int attempt = 0; attempt < 600 && !fs::exists(reaper.started); ++attempt) {
        std::this_thread::sleep_for(50ms);
      }
      ASSERT_TRUE(fs::exists(reaper.started)) << "no capture reached the tools\n"
                                              << program.standard_error();
      if (c.end == End::CloseWindowDuringRestart) {
        send_delete_window(display.get(), window);
      } else {
        ASSERT_EQ(::kill(program.pid(), c.signal), 0);
      }
      break;
    }
  }
  if (c.end == End::Restart) {
    // The new start keeps running; the block is in the queue it opens.
    for (int attempt = 0; attempt < 600 && queued.empty(); ++attempt) {
      std::this_thread::sleep_for(100ms);
      if (auto queue = open_queue((data / "queue.db").string())) {
        queued = (*queue)->read_batch(10).value_or(std::vector<PendingInterval>{});
      }
    }
    EXPECT_FALSE(program.wait(0s)) << "the restarted program ended\n" << program.standard_error();
  } else {
    // A relaunched program would still be running: the exit code is that of this start.
    EXPECT_EQ(program.wait(60s), c.exit_code) << program.standard_error();
    queued = open_queue((data / "queue.db").string()).value()->read_batch(10).value();
  }

  ASSERT_EQ(queued.size(), 1U) << program.standard_error();
  EXPECT_EQ(queued[0].contract_id, "c-1");
  EXPECT_EQ(queued[0].memo, "Closing the day");
  EXPECT_EQ(queued[0].source, "tracker");
  EXPECT_EQ(queued[0].minutes, 1);
  // Every second the clock showed, and the few that ticked before the end came.
  const std::int64_t billed = seconds_between(queued[0].started_at, queued[0].ended_at);
  EXPECT_GE(billed, seconds_shown);
  EXPECT_LE(billed, seconds_shown + 10);
  const std::string errors = program.standard_error();
  for (const char* fault : {"Sanitizer", "runtime error", "Gtk-CRITICAL", "GTK_IS_WIDGET"}) {
    EXPECT_EQ(errors.find(fault), std::string::npos) << errors;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ProgramEndTest,
    ::testing::Values(
        EndCase{"WindowClosed", End::CloseWindow, 0, 0},
        // A logout or a shutdown; then an interrupt at a terminal; then a hang-up. Each ends
        // with the code a shell shows for that signal.
        EndCase{"Sigterm", End::Signal, SIGTERM, 128 + SIGTERM},
        EndCase{"Sigint", End::Signal, SIGINT, 128 + SIGINT},
        EndCase{"Sighup", End::Signal, SIGHUP, 128 + SIGHUP},
        EndCase{"Restart", End::Restart, 0, 0},
        // The toolkit ends the process with 1 when it loses its display.
        EndCase{"DisplayGone", End::DisplayGone, 0, 1},
        EndCase{"WindowClosedWithSigterm", End::CloseWindowAndSignal, SIGTERM, 0},
        // Started by nohup as a script's background job.
        EndCase{"IgnoredSighupAndSigintThenSigterm",
                End::IgnoredSignalsThenSignal,
                SIGTERM,
                128 + SIGTERM,
                {SIGHUP, SIGINT}},
        EndCase{"SigtermDuringRestart", End::SignalDuringRestart, SIGTERM, 128 + SIGTERM, {}, true},
        EndCase{"WindowClosedDuringRestart", End::CloseWindowDuringRestart, 0, 0, {}, true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tallyfern
