#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace tallyfern {

// The trimmed token stored in `data_dir/device_token`, or nothing when there is none (or when,
// in the shared temporary directory, the directory or the file is not ours).
std::optional<std::string> read_device_token(const std::filesystem::path& data_dir);

// Creates the data directory and writes the token file, owner-only from the moment it exists.
Result<void> write_device_token(const std::filesystem::path& data_dir, const std::string& token);

// Removes the token file; a file that is already missing counts as removed. In the shared
// temporary directory nothing is removed from a directory that is not ours (an error).
Result<void> remove_device_token(const std::filesystem::path& data_dir);

}  // namespace tallyfern
