#include "main/setup_app.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "main/data_dir.h"
#include "main/device_token.h"
#include "support/file_modes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tallyfern {

// Setup only passes the client through; tests never look inside it.
class ApiClient {
 public:
  ApiClient(std::string base, std::string token) : base(std::move(base)), token(std::move(token)) {}
  std::string base;
  std::string token;
};

namespace {

using testing::permission_bits;
using testing::ScopedEnv;

class RecordingApp : public AppHandle {
 public:
  explicit RecordingApp(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}
  std::optional<std::filesystem::path> app_data_dir() const override { return dir_; }
  void manage_state(std::shared_ptr<AppState> state) override { managed = std::move(state); }
  void emit(const std::string&, const nlohmann::json&) override {}
  void restart() override {}

  std::shared_ptr<AppState> managed;

 private:
  std::optional<std::filesystem::path> dir_;
};

struct Recorded {
  std::vector<std::string> steps;
};

StartupServices recording_services(Recorded& recorded) {
  StartupServices services;
  services.make_api_client = [&recorded](const std::string& base, const std::string& token) {
    recorded.steps.push_back("client " + base + " " + token);
    return std::make_shared<ApiClient>(base, token);
  };
  services.start_realtime = [&recorded](std::shared_ptr<AppHandle>, std::shared_ptr<AppState> s) {
    recorded.steps.push_back(s ? "realtime" : "realtime without state");
  };
  services.start_sync = [&recorded](std::shared_ptr<AppState> s) {
    recorded.steps.push_back(s ? "sync" : "sync without state");
  };
  return services;
}

PendingInterval a_row(const std::string& client_id) {
  return {.client_id = client_id,
          .contract_id = "k",
          .started_at = "s",
          .ended_at = "e",
          .worked_on = "w",
          .minutes = 1,
          .source = "tracker"};
}

TEST(DataDir, FollowsXdgDataHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"/data", "/home/u", "/data/com.tallyfern.tracker"},
      {"relative/data", "/home/u", "/home/u/.local/share/com.tallyfern.tracker"},
      {"", "/home/u", "/home/u/.local/share/com.tallyfern.tracker"},
      {std::nullopt, "/home/u", "/home/u/.local/share/com.tallyfern.tracker"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(default_app_data_dir(), std::filesystem::path(c.expected));
  }
  ScopedEnv tmp("TMPDIR", "/somewhere");
  EXPECT_EQ(data_dir_or_fallback(std::nullopt), "/somewhere/com.tallyfern.tracker");
}

TEST(SetupApp, FirstStartHasNoClientAndAnEmptyStatus) {
  testing::TempDir dir;
  auto app = std::make_shared<RecordingApp>(dir / "data");
  Recorded recorded;
  auto state = setup_app(app, recording_services(recorded));

  EXPECT_EQ(app->managed, state);
  EXPECT_EQ(state->data_dir, dir / "data");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data"));
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "queue.db"));
  EXPECT_EQ(state->current_settings.get(), Settings::defaults());
  EXPECT_EQ(current_api_client(*state), nullptr);
  EXPECT_EQ(state->tracker_status.get(), TrackerStatus{});
  EXPECT_FALSE(state->session.get().has_value());
  EXPECT_EQ(recorded.steps, (std::vector<std::string>{"realtime", "sync"}));
}

// Holds a write transaction open on the database from a second connection and reports the
// mode of the rollback journal that SQLite keeps beside the file meanwhile.
mode_t journal_bits_during_a_write(const std::filesystem::path& db) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> connection(raw, sqlite3_close);
  if (opened != SQLITE_OK) return 07777;
  if (sqlite3_exec(raw, "BEGIN; CREATE TABLE probe(x);", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return 07777;
  }
  const mode_t bits = permission_bits(db.string() + "-journal");
  sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
  return bits;
}

// The queue holds screenshots of the user's screen and their memos until they upload.
TEST(SetupApp, AFreshDataDirectoryAndItsQueueAreTheOwnersAlone) {
  testing::ScopedUmask usual(022);
  testing::TempDir dir;
  const auto data = dir / "share" / "data";
  auto state = setup_app(std::make_shared<RecordingApp>(data), {});

  EXPECT_EQ(permission_bits(dir / "share"), 0755u) << "parents keep the usual mode";
  EXPECT_EQ(permission_bits(data), 0700u);
  EXPECT_EQ(permission_bits(data / "queue.db"), 0600u);
  EXPECT_EQ(journal_bits_during_a_write(data / "queue.db"), 0600u);
  ASSERT_TRUE(state->queue->enqueue_interval(a_row("c")));
  EXPECT_EQ(permission_bits(data / "queue.db"), 0600u);
}

TEST(SetupApp, AnExistingDataDirectoryKeepsItsModeWhileItsQueueIsMadePrivate) {
  testing::ScopedUmask usual(022);
  testing::TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  ASSERT_EQ(chmod(data.c_str(), 0751), 0);
  {
    // A queue left by an earlier version, readable by everyone.
    auto earlier = open_queue((data / "queue.db").string()).value();
    ASSERT_TRUE(earlier->enqueue_interval(a_row("kept")));
  }
  ASSERT_EQ(chmod((data / "queue.db").c_str(), 0644), 0);

  auto state = setup_app(std::make_shared<RecordingApp>(data), {});
  EXPECT_EQ(permission_bits(data), 0751u);
  EXPECT_EQ(permission_bits(data / "queue.db"), 0600u);
  EXPECT_EQ(journal_bits_during_a_write(data / "queue.db"), 0600u);
  EXPECT_EQ(state->queue->count().value_or(-1), 1) << "the same file, with its rows";
}

TEST(SetupApp, AQueueTheUserLinkedIntoTheDataDirectoryIsStillTheirQueue) {
  testing::ScopedUmask usual(022);
  testing::TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  {
    auto elsewhere = open_queue((dir / "elsewhere.db").string()).value();
    ASSERT_TRUE(elsewhere->enqueue_interval(a_row("kept")));
  }
  std::filesystem::create_symlink(dir / "elsewhere.db", data / "queue.db");

  auto state = setup_app(std::make_shared<RecordingApp>(data), {});
  EXPECT_EQ(state->queue->count().value_or(-1), 1) << "the linked file, with its rows";
  EXPECT_EQ(permission_bits(dir / "elsewhere.db"), 0600u);
}

// Stands for a file system that keeps no modes (vfat, exFAT, some network shares).
bool refuse_narrowing(int) {
  errno = EPERM;
  return false;
}

// Leaves one row in the data directory's queue, lets `alter` change the file, then opens the
// queue (narrowing with `narrow`, or with the program's own step when null) with a fresh
// temporary directory beside it: the row must be what the opened queue holds, not left behind
// for a new queue there.
void expect_the_data_directory_queue_opens(
    const std::function<void(const std::filesystem::path&)>& alter,
    NarrowToOwner narrow = nullptr) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "tmp");
  ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  {
    auto earlier = open_queue((data / "queue.db").string()).value();
    ASSERT_TRUE(earlier->enqueue_interval(a_row("kept")));
  }
  alter(data / "queue.db");

  auto queue = narrow ? open_queue_with_fallbacks(data, narrow) : open_queue_with_fallbacks(data);
  EXPECT_EQ(queue->count().value_or(-1), 1) << "the data directory's file, with its row";
  ASSERT_TRUE(queue->enqueue_interval(a_row("new")));
  EXPECT_EQ(queue->read_batch(10).value_or(std::vector<PendingInterval>{}).size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir / "tmp" / "tallyfern-tracker-queue.db"));
}

// A queue copied in by another account still holds the user's rows to upload.
TEST(SetupApp, ADataDirectoryQueueOwnedByAnotherAccountIsOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another account";
  expect_the_data_directory_queue_opens([](const std::filesystem::path& file) {
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);  // root reads and writes it all the same
  });
}

TEST(SetupApp, ADataDirectoryQueueWhoseModeCannotBeNarrowedIsOpened) {
  expect_the_data_directory_queue_opens([](const std::filesystem::path&) {}, refuse_narrowing);
}

// The shared temporary directory keeps its demands: a fallback file we cannot narrow is
// refused, and the queue opens in memory.
TEST(SetupApp, AFallbackFileWhoseModeCannotBeNarrowedIsRefused) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  ScopedEnv tmp("TMPDIR", dir.path().string());

  auto queue = open_queue_with_fallbacks(dir / "file" / "data", refuse_narrowing);
  ASSERT_TRUE(queue->enqueue_interval(a_row("c")));
  EXPECT_EQ(queue->count().value_or(-1), 1);
  EXPECT_EQ(std::filesystem::file_size(dir / "tallyfern-tracker-queue.db"), 0u);
}

TEST(SetupApp, DataDirectoryMadeLaterForATokenIsTheOwnersAlone) {
  testing::ScopedUmask usual(022);
  testing::TempDir dir;
  ASSERT_TRUE(write_device_token(dir / "share" / "data", "tfp_token"));
  EXPECT_EQ(permission_bits(dir / "share"), 0755u);
  EXPECT_EQ(permission_bits(dir / "share" / "data"), 0700u);
  EXPECT_EQ(permission_bits(dir / "share" / "data" / "device_token"), 0600u);
}

TEST(SetupApp, StoredTokenInstallsAClientForTheSettingsBase) {
  testing::TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directories(data);
  std::ofstream(data / "settings.json")
      << R"({"api_base":"http://127.0.0.1:9/","interval_secs":30,"screenshot_max_width":800,"capture_screenshots":true})";
  ASSERT_TRUE(write_device_token(data, "tfp_token"));

  Recorded recorded;
  auto state = setup_app(std::make_shared<RecordingApp>(data), recording_services(recorded));
  EXPECT_EQ(recorded.steps,
            (std::vector<std::string>{"client http://127.0.0.1:9/ tfp_token", "realtime", "sync"}));
  ASSERT_NE(current_api_client(*state), nullptr);
  EXPECT_EQ(current_api_client(*state)->token, "tfp_token");
  EXPECT_EQ(state->current_settings.get().interval_secs, 30u);
}

TEST(SetupApp, QueueSurvivesARestart) {
  testing::TempDir dir;
  Recorded recorded;
  {
    auto state = setup_app(std::make_shared<RecordingApp>(dir / "data"), {});
    ASSERT_TRUE(state->queue->enqueue_interval(a_row("c1")));
  }
  auto state =
      setup_app(std::make_shared<RecordingApp>(dir / "data"), recording_services(recorded));
  EXPECT_EQ(state->queue->count().value_or(-1), 1);
}

TEST(SetupApp, UncreatableDataDirectoryFallsBackToTheTemporaryDirectory) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  ScopedEnv tmp("TMPDIR", dir.path().string());

  // A data directory beneath a regular file can be neither created nor written, even by root.
  auto state = setup_app(std::make_shared<RecordingApp>(dir / "file" / "data"), {});
  EXPECT_EQ(state->current_settings.get(), Settings::defaults());
  EXPECT_EQ(current_api_client(*state), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir / "tallyfern-tracker-queue.db"));
  ASSERT_TRUE(state->queue->enqueue_interval(a_row("c")));
  struct stat info {};
  ASSERT_EQ(stat((dir / "tallyfern-tracker-queue.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(SetupApp, QueueOpensInMemoryWhenNoFileCanHoldIt) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  ScopedEnv tmp("TMPDIR", (dir / "file" / "tmp").string());

  auto queue = open_queue_with_fallbacks(dir / "file" / "data");
  ASSERT_NE(queue, nullptr);
  ASSERT_TRUE(queue->enqueue_interval(a_row("c")));
  EXPECT_EQ(queue->count().value_or(-1), 1);
}

TEST(SetupApp, PlantedFallbackFileIsRefused) {
  testing::TempDir dir;
  std::ofstream(dir / "file") << "x";
  ScopedEnv tmp("TMPDIR", dir.path().string());
  const auto fallback = dir / "tallyfern-tracker-queue.db";
  const auto target = dir / "someone-elses.db";
  std::ofstream(target) << "";

  // A link planted under the fallback name is never followed.
  std::filesystem::create_symlink(target, fallback);
  auto queue = open_queue_with_fallbacks(dir / "file" / "data");
  ASSERT_TRUE(queue->enqueue_interval(a_row("c")));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  EXPECT_TRUE(std::filesystem::is_symlink(fallback));

  // A file owned by another user is refused too (only root can make one here).
  if (geteuid() == 0) {
    std::filesystem::remove(fallback);
    std::ofstream(fallback) << "";
    ASSERT_EQ(chown(fallback.c_str(), 65534, 65534), 0);
    auto other = open_queue_with_fallbacks(dir / "file" / "data");
    ASSERT_TRUE(other->enqueue_interval(a_row("c")));
    EXPECT_EQ(std::filesystem::file_size(fallback), 0u);
  }
}

}  // namespace
}  // namespace tallyfern
