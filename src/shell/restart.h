#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace tallyfern {

// The command line the program was started with, kept for a relaunch.
std::vector<std::string> restart_arguments(int argc, char** argv);

// The environment the process was started with: its own, without the defaults it set itself
// (`set_env_default`), as "NAME=value" entries.
std::vector<std::string> environment_as_started();

// Replaces this process by a fresh start of the same executable with `arguments` (the first
// being the program name as it was given), the environment it was started with and no open
// descriptor but standard input, output and error, first removing the capture's private
// temporary directory as an exit would. `go_ahead`, when given, is asked last, right before
// the new image replaces this one. Returns only when the relaunch failed or `go_ahead` said no.
Error relaunch_self(const std::vector<std::string>& arguments,
                    const std::function<bool()>& go_ahead = {});

}  // namespace tallyfern
