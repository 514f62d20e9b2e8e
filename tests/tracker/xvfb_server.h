#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace tallyfern::test_support {

// Runs a program found through PATH with the current environment and waits for it.
// Returns its exit status, or -1 when it could not start or did not exit normally.
inline int run_program(std::vector<std::string> args, bool quiet = true) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A private X server for one test suite. Xvfb picks a free display number itself and reports
// it on a pipe (-displayfd), so parallel test runs never race for a fixed display. It keeps its
// state when the last client leaves (-noreset): input made by one short-lived client must still
// be there for the next. While it runs, DISPLAY names it; the previous value comes back when it
// stops.
class XvfbServer {
 public:
  XvfbServer() = default;
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  ~XvfbServer() { stop(); }

  // Returns an error text, or nothing when the server is up.
  std::optional<std::string> start() {
    std::array<int, 2> pipe_fds{};
    if (pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return "pipe failed";
    constexpr int kChildFd = 3;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], kChildFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"Xvfb",      "-displayfd", std::to_string(kChildFd),
                                  "-screen",   "0",          "640x480x24",
                                  "-nolisten", "tcp",        "-noreset"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned != 0) {
      close(pipe_fds[0]);
      pid_ = -1;
      return "Xvfb could not be started (is the xvfb package installed?)";
    }

    std::string number;
    pollfd readable{pipe_fds[0], POLLIN, 0};
    while (poll(&readable, 1, 30'000) == 1) {
      char c = 0;
      if (read(pipe_fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    close(pipe_fds[0]);
    if (number.empty()) return "Xvfb did not report a display";

    if (const char* previous = std::getenv("DISPLAY")) previous_display_ = previous;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return std::nullopt;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (previous_display_) {
      setenv("DISPLAY", previous_display_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<std::string> previous_display_;
};

}  // namespace tallyfern::test_support
