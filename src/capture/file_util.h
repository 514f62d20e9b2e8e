#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/error.h"

namespace tallyfern {

// The whole file, or the system's error text ("No such file or directory") as the message.
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);

// Removes a file; a failure (normally: nothing there) is of no interest to any caller.
void remove_file_quietly(const std::filesystem::path& path);

// The system's text for an errno value.
std::string system_error_text(int error_number);

}  // namespace tallyfern
