#include "shell/restart.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tallyfern {

std::vector<std::string> restart_arguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

Error relaunch_self(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // /proc/self/exe names the running executable even when argv[0] is a bare name or the
  // working directory has changed since start-up.
  ::execv("/proc/self/exe", argv.data());
  return Error(fmt::format("unable to restart: {}", std::strerror(errno)));
}

}  // namespace tallyfern
