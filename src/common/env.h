#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tallyfern {

// The variable's value, absent when unset (an empty value is returned as empty).
std::optional<std::string> env_var(const char* name);

// `$TMPDIR` when set and non-empty, else "/tmp".
std::filesystem::path temp_dir();

// Sets `name` to `value` only when it is absent; a variable already present keeps its value,
// even an empty one. What this sets is this process's own choice, not the user's, so it is
// remembered: programs started for the user are given the environment without it.
void set_env_default(const char* name, const char* value);

// The names `set_env_default` set, in the order it set them.
std::vector<std::string> env_defaults_applied();

}  // namespace tallyfern
