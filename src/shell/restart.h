#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace tallyfern {

// The command line the program was started with, kept for a relaunch.
std::vector<std::string> restart_arguments(int argc, char** argv);

// Replaces this process by a fresh start of the same executable with `arguments` (the first
// being the program name as it was given). Returns only when the relaunch failed.
Error relaunch_self(const std::vector<std::string>& arguments);

}  // namespace tallyfern
