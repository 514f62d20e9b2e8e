#pragma once

#include <filesystem>
#include <optional>

namespace tallyfern {

inline constexpr const char* kAppIdentifier = "com.tallyfern.tracker";

// `$XDG_DATA_HOME` when absolute, else `.local/share` under the home directory, joined with the
// application identifier; nothing when no home directory can be found.
std::optional<std::filesystem::path> default_app_data_dir();

// The data directory to use: `found`, else the identifier under the temporary directory.
std::filesystem::path data_dir_or_fallback(const std::optional<std::filesystem::path>& found);

}  // namespace tallyfern
