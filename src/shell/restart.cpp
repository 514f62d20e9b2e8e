#include "shell/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "capture/private_dir.h"
#include "common/env.h"

namespace tallyfern {

namespace {

// Marks every descriptor from `lowest` up close-on-exec, so the new image starts without the
// old one's connections (the realtime socket, the HTTP client's pool) living on unseen.
void close_on_exec_from(int lowest) {
  if (::close_range(static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 know no such flag: each open descriptor is marked on its own.
  const auto mark = [](int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  };
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      int fd = -1;
      const std::string_view name(entry->d_name);
      const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
      if (error == std::errc() && end == name.data() + name.size() && fd >= lowest) mark(fd);
    }
    ::closedir(dir);
    return;
  }
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (long fd = lowest; fd < limit; ++fd) mark(static_cast<int>(fd));
}

}  // namespace

std::vector<std::string> restart_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

std::vector<std::string> environment_as_started() {
  const std::vector<std::string> ours = env_defaults_applied();
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (std::ranges::find(ours, name) == ours.end()) entries.emplace_back(text);
  }
  return entries;
}

Error relaunch_self(const std::vector<std::string>& arguments,
                    const std::function<bool()>& go_ahead) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The defaults this process set for its window are set again, and so known again as its own,
  // by the new start; handed over, they would pass for the user's and reach the programs the
  // new process starts for the user.
  std::vector<std::string> environment = environment_as_started();
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // The new image starts with nothing of this one and no exit handler runs on the way, so what
  // the exit would remove goes now.
  remove_process_private_dir();
  // The new image gets standard input, output and error and nothing else. Marked rather than
  // closed: should the exec fail, this process goes on with everything it had.
  close_on_exec_from(3);
  if (go_ahead && !go_ahead()) return Error("restart given up");
  // /proc/self/exe names the running executable even when argv[0] is a bare name or the
  // working directory has changed since start-up.
  ::execve("/proc/self/exe", argv.data(), envp.data());
  return Error(fmt::format("unable to restart: {}", std::strerror(errno)));
}

}  // namespace tallyfern
