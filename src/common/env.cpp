/*
 * Reads environment variables and fills in defaults for missing ones, keeping a process-wide,
 * mutex-guarded list of the names it actually set so they can be reported later.
 */
#include "common/env.h"

#include <algorithm>
#include <cstdlib>

#include "common/guarded.h"

namespace tallyfern {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::filesystem::path temp_dir() {
  const auto dir = env_var("TMPDIR");
  if (dir && !dir->empty()) return *dir;
  return "/tmp";
}

namespace {

Guarded<std::vector<std::string>>& applied_defaults() {
  static Guarded<std::vector<std::string>> names;
  return names;
}

}  // namespace

void set_env_default(const char* name, const char* value) {
  applied_defaults().update([&](std::vector<std::string>& names) {
    // A variable already present returns before being recorded, so the list holds only names this
    // process supplied.
    if (std::getenv(name) != nullptr) return;
    ::setenv(name, value, /*overwrite=*/0);
    if (std::ranges::find(names, name) == names.end()) names.emplace_back(name);
  });
}

std::vector<std::string> env_defaults_applied() {
  return applied_defaults().get();
}

}  // namespace tallyfern
