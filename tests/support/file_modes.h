#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace tallyfern::testing {

// Sets the process's file-creation mask for the length of a test and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of the file or directory at `path` (links not followed); 07777 when it
// cannot be read, which no expected mode equals.
inline mode_t permission_bits(const std::filesystem::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return 07777;
  return info.st_mode & 07777;
}

}  // namespace tallyfern::testing
