#include "main/device_token.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/text.h"
#include "main/data_dir.h"

namespace tallyfern {

namespace {
constexpr const char* kTokenFile = "device_token";
}

std::optional<std::string> read_device_token(const std::filesystem::path& data_dir) {
  std::ifstream file(data_dir / kTokenFile, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (file.bad() || !is_valid_utf8(bytes.str())) return std::nullopt;
  std::string token = trim_unicode_whitespace(bytes.str());
  if (token.empty()) return std::nullopt;
  return token;
}

Result<void> write_device_token(const std::filesystem::path& data_dir, const std::string& token) {
  if (auto created = create_data_dir(data_dir); !created) return fail(created.error());
  const std::filesystem::path path = data_dir / kTokenFile;
  // Created owner-only, so the token is never readable by others, not even for a moment.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::strerror(errno));
  // A file left from before may carry looser bits: tighten them before the new token goes in.
  while (fchmod(fd, 0600) != 0 && errno == EINTR) {
  }
  std::size_t written = 0;
  while (written < token.size()) {
    const ssize_t n = write(fd, token.data() + written, token.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      close(fd);
      return fail(std::strerror(err));
    }
    written += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) return fail(std::strerror(errno));
  return {};
}

Result<void> remove_device_token(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kTokenFile;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail(std::strerror(errno));
  return {};
}

}  // namespace tallyfern
