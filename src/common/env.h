#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tallyfern {

// The variable's value, absent when unset (an empty value is returned as empty).
std::optional<std::string> env_var(const char* name);

// `$TMPDIR` when set and non-empty, else "/tmp".
std::filesystem::path temp_dir();

}  // namespace tallyfern
