#include "common/env.h"

#include <cstdlib>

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

}  // namespace tallyfern
