#include "main/setup_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/env.h"
#include "main/data_dir.h"
#include "main/device_token.h"

namespace tallyfern {

namespace {

constexpr const char* kQueueFile = "queue.db";
constexpr const char* kFallbackQueueFile = "tallyfern-tracker-queue.db";

// The queue holds screenshots of the user's screen and their memos until they upload, so its
// file must be a regular file of ours that only we can read: created 0600 when missing, and
// narrowed to 0600 when an earlier version left it wider (SQLite gives its journal the same
// mode). In the shared temporary directory someone could also plant a file or a link under
// our name to read our rows or feed us rows to upload as our time, so a link is not followed
// there; in the data directory a link is the user's own doing and leads to their queue.
// Anything that is not such a file counts as a failed open.
enum class Links { Follow, Refuse };

bool claim_private_file(const std::filesystem::path& path, Links links) {
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
  const int fd = open(path.c_str(), flags, 0600);
  if (fd < 0) return false;
  struct stat info {};
  const bool ours = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
                    fchmod(fd, 0600) == 0;
  close(fd);
  return ours;
}

std::shared_ptr<Queue> open_private_queue(const std::filesystem::path& path, Links links) {
  if (!claim_private_file(path, links)) return nullptr;
  auto queue = open_queue(path.string());
  return queue ? *queue : nullptr;
}

}  // namespace

std::shared_ptr<Queue> open_queue_with_fallbacks(const std::filesystem::path& data_dir) {
  if (auto queue = open_private_queue(data_dir / kQueueFile, Links::Follow)) return queue;
  if (auto queue = open_private_queue(temp_dir() / kFallbackQueueFile, Links::Refuse)) {
    return queue;
  }

  if (auto queue = open_queue(":memory:")) return *queue;
  std::fputs("in-memory sqlite queue\n", stderr);
  std::abort();
}

std::shared_ptr<AppState> setup_app(const std::shared_ptr<AppHandle>& app,
                                    const StartupServices& services) {
  const std::filesystem::path data_dir = data_dir_or_fallback(app->app_data_dir());
  // A failure shows again, and falls back, in each step that needs the directory.
  (void)create_data_dir(data_dir);

  Settings settings = read_settings_file(data_dir / "settings.json");
  std::shared_ptr<Queue> queue = open_queue_with_fallbacks(data_dir);
  const std::string api_base = settings.api_base;
  auto state = std::make_shared<AppState>(data_dir, std::move(settings), std::move(queue));

  if (auto token = read_device_token(data_dir); token && services.make_api_client) {
    set_api_client(*state, services.make_api_client(api_base, *token));
  }

  if (services.start_realtime) services.start_realtime(app, state);
  if (services.start_sync) services.start_sync(state);

  app->manage_state(state);
  return state;
}

}  // namespace tallyfern
