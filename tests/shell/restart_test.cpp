#include "shell/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "capture/private_dir.h"
#include "common/env.h"
#include "shell/stack_thread.h"

namespace tallyfern {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tallyfern-restart-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (!path_.empty()) fs::remove_all(path_);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes straight to standard output: nothing waits in a buffer that a relaunch would drop.
void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

struct ChildRun {
  int exit_code = -1;
  std::vector<std::string> output;  // the lines it wrote
};

// Runs `body` in a child process whose temporary directory is `tmp`, so that the capture's
// private directory is made there; the child ends with what `body` returns, unless it has
// replaced itself by then.
ChildRun run_in_child(const fs::path& tmp, const std::function<int()>& body) {
  const fs::path output = tmp.parent_path() / "output";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(126);
    ::_exit(body());
  }
  ChildRun run;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  std::ifstream in(output);
  for (std::string line; std::getline(in, line);) run.output.push_back(line);
  return run;
}

// The relaunched image of the descriptor test below: with this variable set, the program lists
// the descriptors it was started with, one per line, and ends before any test runs.
[[maybe_unused]] const bool kListsItsDescriptors = [] {
  if (std::getenv("TALLYFERN_TEST_LIST_DESCRIPTORS") == nullptr) return false;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) ::_exit(20);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != std::to_string(::dirfd(dir))) say(name);
  }
  ::_exit(0);
}();

// The new image has standard input, output and error open and nothing else, even where this
// process held descriptors that are not close-on-exec (as a library's socket may be).
TEST(Restart, TheNewImageGetsOnlyTheStandardDescriptors) {
  TempDir root;
  const fs::path tmp = root.path() / "tmp";
  fs::create_directory(tmp);
  const ChildRun run = run_in_child(tmp, [] {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return 10;
    ::setenv("TALLYFERN_TEST_LIST_DESCRIPTORS", "1", 1);
    relaunch_self({"shell_unit_tests"});
    return 11;
  });

  EXPECT_EQ(run.exit_code, 0);
  std::vector<std::string> listed = run.output;
  std::ranges::sort(listed);
  EXPECT_EQ(listed, (std::vector<std::string>{"0", "1", "2"}));
}

// The capture's private directory of a process that relaunches itself is gone once the new
// process runs: execv runs no exit handler to remove it. The new process here is this test
// program listing its tests, which proves the relaunch took place.
TEST(Restart, RelaunchingRemovesTheCapturePrivateDirectory) {
  TempDir root;
  const fs::path tmp = root.path() / "tmp";
  fs::create_directory(tmp);
  const ChildRun run = run_in_child(tmp, [] {
    Result<fs::path> dir = process_private_dir();
    if (!dir) return 10;
    say(dir->string());
    relaunch_self({"shell_unit_tests", "--gtest_list_tests",
                   "--gtest_filter=Restart.KeepsTheWholeCommandLineInOrder"});
    return 11;
  });

  EXPECT_EQ(run.exit_code, 0);
  ASSERT_GE(run.output.size(), 2u);
  EXPECT_EQ(fs::path(run.output[0]).parent_path(), tmp);
  EXPECT_EQ(run.output.back(), "  KeepsTheWholeCommandLineInOrder");
  EXPECT_FALSE(fs::exists(run.output[0]));
  EXPECT_TRUE(fs::is_empty(tmp));
}

// A relaunch that fails leaves the program running, and its next capture finds a private
// directory again.
TEST(Restart, AfterAFailedRelaunchThePrivateDirectoryIsMadeAgain) {
  TempDir root;
  const fs::path tmp = root.path() / "tmp";
  fs::create_directory(tmp);
  const ChildRun run = run_in_child(tmp, [] {
    Result<fs::path> before = process_private_dir();
    if (!before) return 10;
    say(before->string());
    // Longer than the system accepts for one argument, so execv fails (E2BIG).
    const Error error = relaunch_self({"shell_unit_tests", std::string(512 * 1024, 'x')});
    say(error.message());
    Result<fs::path> after = process_private_dir();
    if (!after) return 12;
    say(after->string());
    return 0;
  });

  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.output.size(), 3u);
  EXPECT_TRUE(run.output[1].starts_with("unable to restart: ")) << run.output[1];
  // Removed as the relaunch began, as an exit would have.
  EXPECT_FALSE(fs::exists(run.output[0]));
  EXPECT_EQ(fs::path(run.output[2]).parent_path(), tmp);
  EXPECT_TRUE(is_private_dir(run.output[2]));
}

// A relaunch that is no longer wanted at its last moment does not take place: the process goes
// on, and its next capture finds a private directory again.
TEST(Restart, ARelaunchRefusedAtItsLastMomentLeavesTheProcessRunning) {
  TempDir root;
  const fs::path tmp = root.path() / "tmp";
  fs::create_directory(tmp);
  const ChildRun run = run_in_child(tmp, [] {
    if (!process_private_dir()) return 10;
    bool asked = false;
    const Error error = relaunch_self({"shell_unit_tests", "--gtest_list_tests"}, [&asked] {
      asked = true;
      return false;
    });
    say(asked ? "asked" : "not asked");
    say(error.message());
    return process_private_dir() ? 0 : 12;
  });

  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, (std::vector<std::string>{"asked", "restart given up"}));
}

// A relaunch hands over the environment the process was started with: the defaults it set
// itself are set again, and known as its own, by the new start; what the user set stays.
TEST(Restart, HandsOverTheEnvironmentAsStarted) {
  TempDir root;
  const fs::path tmp = root.path() / "tmp";
  fs::create_directory(tmp);
  const ChildRun run = run_in_child(tmp, [] {
    ::unsetenv("TALLYFERN_TEST_OURS");
    ::setenv("TALLYFERN_TEST_USERS", "mine", 1);
    set_env_default("TALLYFERN_TEST_OURS", "1");
    set_env_default("TALLYFERN_TEST_USERS", "default");
    for (const std::string& entry : environment_as_started()) {
      if (entry.starts_with("TALLYFERN_TEST_")) say(entry);
    }
    return 0;
  });

  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, std::vector<std::string>{"TALLYFERN_TEST_USERS=mine"});
}

TEST(Restart, KeepsTheWholeCommandLineInOrder) {
  char program[] = "/usr/bin/tallyfern-tracker";
  char first[] = "--flag";
  char empty[] = "";
  char spaced[] = "two words";
  char* argv[] = {program, first, empty, spaced, nullptr};
  EXPECT_EQ(restart_arguments(4, argv),
            (std::vector<std::string>{"/usr/bin/tallyfern-tracker", "--flag", "", "two words"}));
  EXPECT_TRUE(restart_arguments(0, argv + 4).empty());
}

TEST(StackThread, RunsTheWorkOnAThreadWithTheRequestedStackAndJoinsIt) {
  std::size_t stack_size = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  Result<void> ran = run_on_thread_with_stack(8 * 1024 * 1024, [&] {
    other_thread = !pthread_equal(caller, pthread_self());
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack_size);
    pthread_attr_destroy(&attributes);
  });
  ASSERT_TRUE(ran);
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack_size, 8u * 1024 * 1024);
}

TEST(StackThread, ReportsAThreadThatCannotStart) {
  bool ran = false;
  // A stack below the system's minimum is refused by the thread library.
  Result<void> result = run_on_thread_with_stack(1, [&] { ran = true; });
  EXPECT_FALSE(result);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tallyfern
