#include "main/data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/env.h"

namespace tallyfern {

namespace {

std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_var("HOME"); home && !home->empty()) return *home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> default_app_data_dir() {
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && xdg->starts_with("/")) {
    return std::filesystem::path(*xdg) / kAppIdentifier;
  }
  if (auto home = home_dir()) return *home / ".local/share" / kAppIdentifier;
  return std::nullopt;
}

std::filesystem::path data_dir_or_fallback(const std::optional<std::filesystem::path>& found) {
  if (found) return *found;
  return temp_dir() / kAppIdentifier;
}

Result<void> create_data_dir(const std::filesystem::path& dir) {
  const std::filesystem::path target = dir.has_filename() ? dir : dir.parent_path();
  std::error_code ec;
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  if (mkdir(target.c_str(), 0700) == 0) return {};
  const int err = errno;
  if (err == EEXIST && std::filesystem::is_directory(target, ec)) return {};
  return fail(std::strerror(err));
}

}  // namespace tallyfern
