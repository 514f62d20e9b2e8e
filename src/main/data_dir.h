#pragma once

#include <filesystem>
#include <optional>

#include "common/error.h"

namespace tallyfern {

inline constexpr const char* kAppIdentifier = "com.tallyfern.tracker";

// `$XDG_DATA_HOME` when absolute, else `.local/share` under the home directory, joined with the
// application identifier; nothing when no home directory can be found.
std::optional<std::filesystem::path> default_app_data_dir();

// The data directory to use: `found`, else the identifier under the temporary directory.
std::filesystem::path data_dir_or_fallback(const std::optional<std::filesystem::path>& found);

// Creates the data directory for its owner alone (0700: it holds screenshots, memos and the
// device token), and any missing parents with the usual mode. A directory that is already
// there is left as it is. The error is the system's text ("Not a directory").
Result<void> create_data_dir(const std::filesystem::path& dir);

}  // namespace tallyfern
