#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/guarded.h"

namespace tallyfern {

// The variable's value, absent when unset (an empty value is returned as empty).
std::optional<std::string> env_var(const char* name);

// `$TMPDIR` when set and non-empty, else "/tmp".
std::filesystem::path temp_dir();

// The record of environment defaults is defined here in full, not in env.cpp: the engine floor
// bench builds the defaults from their source file alone and links nothing else of ours.
namespace env_detail {

inline Guarded<std::vector<std::string>>& applied_defaults() {
  static Guarded<std::vector<std::string>> names;
  return names;
}

}  // namespace env_detail

// Sets `name` to `value` only when it is absent; a variable already present keeps its value,
// even an empty one. What this sets is this process's own choice, not the user's, so it is
// remembered: programs started for the user are given the environment without it.
inline void set_env_default(const char* name, const char* value) {
  env_detail::applied_defaults().update([&](std::vector<std::string>& names) {
    if (std::getenv(name) != nullptr) return;
    ::setenv(name, value, /*overwrite=*/0);
    if (std::ranges::find(names, name) == names.end()) names.emplace_back(name);
  });
}

// The names `set_env_default` set, in the order it set them.
inline std::vector<std::string> env_defaults_applied() {
  return env_detail::applied_defaults().get();
}

}  // namespace tallyfern
