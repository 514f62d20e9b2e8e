#pragma once

#include <filesystem>

#include "common/error.h"

namespace tallyfern {

// A directory of mode 0700 that this process created under the temporary directory. Files that
// screenshot tools and GNOME Shell write go there under their usual names: in the shared
// temporary directory another local user could plant a link at a guessable name and redirect
// what the tool writes. Made once per process, made again if it vanished, removed at exit
// when empty.
Result<std::filesystem::path> process_private_dir();

// Removes the process's directory now, when it is empty, as the exit does: for a process about
// to replace itself with execv, which runs no exit handlers. Should the process go on after
// all, process_private_dir makes the directory again when next asked.
void remove_process_private_dir();

// True when `path` is a real directory (not a link) owned by this user that nobody else may
// enter.
bool is_private_dir(const std::filesystem::path& path);

// Creates a fresh directory of mode 0700 named `prefix` plus six random characters in `parent`.
Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent,
                                               const std::string& prefix);

}  // namespace tallyfern
