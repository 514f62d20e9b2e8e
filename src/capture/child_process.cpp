#include "capture/child_process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

extern char** environ;

namespace tallyfern {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> child_environment(const ChildOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const auto named = [&](const std::string& other) { return other == name; };
    const auto named_pair = [&](const auto& pair) { return pair.first == name; };
    if (std::ranges::any_of(options.unset, named)) continue;
    if (std::ranges::any_of(options.set, named_pair)) continue;
    env.emplace_back(text);
  }
  for (const auto& [name, value] : options.set) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

ChildOutcome outcome_of(int status) {
  if (WIFEXITED(status)) return {ChildEnd::Exited, WEXITSTATUS(status)};
  return {ChildEnd::Signalled, 0};
}

enum class WaitEnd { Ended, Deadline, Failed };

// Waits until the child ends or the deadline passes.
WaitEnd wait_until(pid_t pid, Clock::time_point deadline, int& status) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto finish = [pidfd](WaitEnd end) {
    if (pidfd >= 0) ::close(pidfd);
    return end;
  };
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return finish(WaitEnd::Ended);
    if (done < 0 && errno != EINTR) return finish(WaitEnd::Failed);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return finish(WaitEnd::Deadline);
    if (pidfd >= 0) {
      pollfd ready{pidfd, POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      // Kernels without pidfd: look again shortly.
      std::this_thread::sleep_for(
          std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(10)));
    }
  }
}

}  // namespace

std::optional<std::string> find_on_path(const std::string& program,
                                        const std::string& search_path) {
  if (program.empty()) return std::nullopt;
  auto usable = [](const std::string& candidate) {
    struct stat info {};
    return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(candidate.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) {
    return usable(program) ? std::optional(program) : std::nullopt;
  }
  std::size_t start = 0;
  while (start <= search_path.size()) {
    const std::size_t end = std::min(search_path.find(':', start), search_path.size());
    std::string dir = search_path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (usable(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

ChildOutcome run_child(const std::string& program, const std::vector<std::string>& args,
                       const ChildOptions& options) {
  const char* path_env = ::getenv("PATH");
  const std::string search =
      options.search_path.value_or(path_env != nullptr ? path_env : "/bin:/usr/bin");
  const auto executable = find_on_path(program, search);
  if (!executable) return {};

  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = child_environment(options);
  std::vector<char*> argv = c_strings(argv_texts);
  std::vector<char*> envp = c_strings(env_texts);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so a tool that starts helpers can be stopped as a whole.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Only standard input, output and error go to the child: descriptors of this process that
  // are not close-on-exec (the realtime socket, the HTTP client's connections) are closed in
  // it. The C library does this with close_range where the kernel has it, else one by one.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  pid_t pid = 0;
  int spawned = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (spawned == 0) {
    spawned =
        ::posix_spawn(&pid, executable->c_str(), &actions, &attributes, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) return {};

  int status = 0;
  switch (wait_until(pid, Clock::now() + options.time_limit, status)) {
    case WaitEnd::Ended: return outcome_of(status);
    case WaitEnd::Failed: return {};
    case WaitEnd::Deadline: break;
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {ChildEnd::TimedOut, 0};
}

}  // namespace tallyfern
