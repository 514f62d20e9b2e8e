#include "main/setup_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
// file is created 0600 when missing and narrowed to 0600 when an earlier version left it wider
// (SQLite gives its journal the same mode). How much more we insist on depends on where it lies.
enum class Place {
  // The data directory is the user's own. A link there is their doing and leads to their queue;
  // a file another account copied in, or one on a mount that keeps no modes (vfat, exFAT, some
  // network shares), still holds their rows. Narrowing is tried, but a file it cannot narrow is
  // opened all the same: falling back would leave those rows behind, never uploaded.
  DataDir,
  // In the shared temporary directory (the fallback file, or a data directory that lies there)
  // someone could plant a file or a link under our name to read our rows or feed us rows to
  // upload as our time: a link is not followed, and only a file of ours alone that we could
  // narrow will do, with side files beside it that are ours alone too.
  SharedTemp,
};

// The files SQLite keeps beside a database: its rollback journal, and its write-ahead log with
// the log's index. On opening it plays back a journal that it finds hot, and it reads a log that
// it finds beside a database that holds pages, whoever put them there: a file planted under one
// of these names would rewrite the queue with someone else's rows.
constexpr const char* kSideFileSuffixes[] = {"-journal", "-wal", "-shm"};

bool narrow_with_fchmod(int fd) {
  return fchmod(fd, 0600) == 0;
}

// Whether the open file `fd` in the shared temporary directory is ours alone: a regular file of
// this account's with no second name (another name could lie where others reach it, or be one
// of our files that someone else linked in), narrowed to 0600. Another account's file is
// refused before its mode is touched.
bool is_ours_alone(int fd, NarrowToOwner narrow) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
         info.st_nlink == 1 && narrow(fd);
}

// Whether the file at `path` may hold the queue; anything else counts as a failed open.
bool claim_queue_file(const std::filesystem::path& path, Place place, NarrowToOwner narrow) {
  const bool shared = place == Place::SharedTemp;
  const OpenFile file(
      open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (shared ? O_NOFOLLOW : 0), 0600));
  if (file.get() < 0) return false;
  if (shared) return is_ours_alone(file.get(), narrow);
  struct stat info {};
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  (void)narrow(file.get());
  return true;
}

// Whether each side file beside the database at `path` in the shared temporary directory is
// ours alone, as the database must be; one that is not there is fine. A journal of our own,
// such as a crash leaves, passes, and SQLite plays it back as usual. Nothing is created, no
// link is followed and a pipe does not hold the open up.
bool side_files_are_ours(const std::filesystem::path& path, NarrowToOwner narrow) {
  for (const char* suffix : kSideFileSuffixes) {
    const std::string side = path.string() + suffix;
    const OpenFile file(open(side.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (!is_ours_alone(file.get(), narrow)) return false;
  }
  return true;
}

std::shared_ptr<Queue> open_queue_file(const std::filesystem::path& path, Place place,
                                       NarrowToOwner narrow) {
  // The side files are looked at first, so that a queue file they refuse is left untouched.
  if (place == Place::SharedTemp && !side_files_are_ours(path, narrow)) return nullptr;
  if (!claim_queue_file(path, place, narrow)) return nullptr;
  auto queue = open_queue(path.string());
  return queue ? *queue : nullptr;
}

}  // namespace

std::shared_ptr<Queue> open_queue_with_fallbacks(const std::filesystem::path& data_dir) {
  return open_queue_with_fallbacks(data_dir, narrow_with_fchmod);
}

std::shared_ptr<Queue> open_queue_with_fallbacks(const std::filesystem::path& data_dir,
                                                 NarrowToOwner narrow) {
  // A data directory in the shared temporary directory is used only once it proves ours.
  const bool shared = is_shared_data_dir(data_dir);
  if (!shared || claim_shared_data_dir(data_dir)) {
    const Place place = shared ? Place::SharedTemp : Place::DataDir;
    if (auto queue = open_queue_file(data_dir / kQueueFile, place, narrow)) return queue;
  }
  if (auto queue = open_queue_file(temp_dir() / kFallbackQueueFile, Place::SharedTemp, narrow)) {
    return queue;
  }

  if (auto queue = open_queue(":memory:")) return *queue;
  std::fputs("in-memory sqlite queue\n", stderr);
  std::abort();
}

std::shared_ptr<AppState> setup_app(const std::shared_ptr<AppHandle>& app,
                                    const StartupServices& services) {
  const std::filesystem::path data_dir = data_dir_or_fallback(app->app_data_dir());
  // A failure, or a directory in the shared temporary directory that is not ours, shows again
  // in each step that needs the directory, which then falls back: default settings, the queue
  // in the temporary directory, no stored pairing.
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
