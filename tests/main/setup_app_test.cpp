#include "main/setup_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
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

constexpr const char* kPlantedBase = "http://127.0.0.1:9/planted/";
constexpr const char* kDataFiles[] = {"settings.json", "device_token", "queue.db"};

// In the shared temporary directory any account can make the data directory first. What `dir`
// is given here: settings naming another service, a token and a queue with one row, all open to
// everyone.
void fill_data_dir(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "settings.json")
      << R"({"api_base":")" << kPlantedBase
      << R"(","interval_secs":30,"screenshot_max_width":800,"capture_screenshots":true})";
  std::ofstream(dir / "device_token") << "tfp_planted";
  {
    auto queue = open_queue((dir / "queue.db").string()).value();
    ASSERT_TRUE(queue->enqueue_interval(a_row("planted")));
  }
  for (const char* name : kDataFiles) ASSERT_EQ(chmod((dir / name).c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
}

void give_to_another_account(const std::filesystem::path& path) {
  ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0) << path;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The owner, type and mode of what is at `path` (a link not followed), and a regular file's
// bytes.
std::string describe(const std::filesystem::path& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return "missing";
  std::string out = std::to_string(info.st_uid) + " " + std::to_string(info.st_mode);
  if (S_ISREG(info.st_mode)) out += " " + file_bytes(path);
  return out;
}

// `describe` for a directory and everything in it.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> entries{{".", describe(dir)}};
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    entries[entry.path().filename().string()] = describe(entry.path());
  }
  return entries;
}

// The error's message, or "succeeded".
std::string outcome(const Result<void>& result) {
  return result ? "succeeded" : result.error().message();
}

TEST(SetupApp, ASharedDataDirectoryThatIsNotOursIsRefused) {
  struct Case {
    std::string name;
    bool needs_root;
    // Puts the planted files where the data directory's name in `tmp` leads, and says where.
    std::function<std::filesystem::path(const std::filesystem::path& tmp)> plant;
    // Named by a data home that is the temporary directory rather than by the fallback.
    bool by_data_home;
    std::string refusal;
  };
  const auto link_to_a_directory = [](const std::filesystem::path& tmp) {
    fill_data_dir(tmp / "elsewhere");
    std::filesystem::create_directory_symlink(tmp / "elsewhere", tmp / kAppIdentifier);
    return tmp / "elsewhere";
  };
  const std::vector<Case> cases = {
      {"another account's directory", true,
       [](const std::filesystem::path& tmp) {
         const auto dir = tmp / kAppIdentifier;
         fill_data_dir(dir);
         give_to_another_account(dir);
         for (const char* name : kDataFiles) give_to_another_account(dir / name);
         return dir;
       },
       false, "belongs to another account"},
      {"a link to a directory of ours", false, link_to_a_directory, false, "is a link"},
      {"a link, named by a data home", false, link_to_a_directory, true, "is a link"},
  };
  for (const auto& c : cases) {
    if (c.needs_root && geteuid() != 0) continue;  // only root can give a file to another account
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    // Given with a trailing separator in one case: where the directory lies is compared as paths.
    ScopedEnv tmpdir("TMPDIR", tmp.path().string() + (c.by_data_home ? "/" : ""));
    ScopedEnv data_home("XDG_DATA_HOME",
                        c.by_data_home ? std::optional(tmp.path().string()) : std::nullopt);
    const auto planted = c.plant(tmp.path());
    const auto before = snapshot(planted);

    Recorded recorded;
    const auto named =
        c.by_data_home ? default_app_data_dir() : std::optional<std::filesystem::path>();
    auto state = setup_app(std::make_shared<RecordingApp>(named), recording_services(recorded));
    EXPECT_EQ(state->data_dir, tmp / kAppIdentifier);
    EXPECT_EQ(state->current_settings.get(), Settings::defaults());
    EXPECT_EQ(recorded.steps, (std::vector<std::string>{"realtime", "sync"})) << "no client";
    EXPECT_EQ(read_device_token(state->data_dir), std::nullopt);
    EXPECT_EQ(state->queue->count().value_or(-1), 0);
    EXPECT_TRUE(std::filesystem::exists(tmp / "tallyfern-tracker-queue.db"));

    using ::testing::HasSubstr;
    EXPECT_THAT(outcome(write_device_token(state->data_dir, "tfp_new")), HasSubstr(c.refusal));
    EXPECT_THAT(outcome(write_settings_file(state->data_dir, Settings::defaults())),
                HasSubstr(c.refusal));
    EXPECT_THAT(outcome(remove_device_token(state->data_dir)), HasSubstr(c.refusal));
    EXPECT_EQ(snapshot(planted), before) << "the planted files are untouched";
  }
}

TEST(SetupApp, ASharedDataDirectoryOfOursIsUsedAndNarrowed) {
  testing::ScopedUmask usual(022);
  testing::TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const auto data = tmp / kAppIdentifier;
  fill_data_dir(data);

  Recorded recorded;
  auto state =
      setup_app(std::make_shared<RecordingApp>(std::nullopt), recording_services(recorded));
  EXPECT_EQ(state->data_dir, data);
  EXPECT_EQ(recorded.steps,
            (std::vector<std::string>{std::string("client ") + kPlantedBase + " tfp_planted",
                                      "realtime", "sync"}));
  EXPECT_EQ(state->current_settings.get().interval_secs, 30u);
  EXPECT_EQ(state->queue->count().value_or(-1), 1);
  EXPECT_FALSE(std::filesystem::exists(tmp / "tallyfern-tracker-queue.db"));
  EXPECT_EQ(permission_bits(data), 0700u);
  for (const char* name : kDataFiles) EXPECT_EQ(permission_bits(data / name), 0600u) << name;

  // What is written there later is the owner's alone too, whatever the mask.
  ASSERT_EQ(chmod(data.c_str(), 0777), 0);
  ASSERT_TRUE(write_settings_file(data, Settings::defaults()));
  EXPECT_EQ(permission_bits(data), 0700u);
  EXPECT_EQ(permission_bits(data / "settings.json"), 0600u);
  ASSERT_TRUE(write_device_token(data, "tfp_new"));
  EXPECT_EQ(read_device_token(data), "tfp_new");
  ASSERT_TRUE(remove_device_token(data));
  EXPECT_EQ(read_device_token(data), std::nullopt);
}

// A directory of ours that was once open to everyone may hold files someone else put there.
TEST(SetupApp, AFileInASharedDataDirectoryThatIsNotOursIsRefused) {
  for (const std::string file : kDataFiles) {
    for (const bool link : {true, false}) {
      if (!link && geteuid() != 0) continue;  // only root can give a file to another account
      SCOPED_TRACE(file + (link ? ", a link to a file of ours" : ", another account's file"));
      testing::TempDir tmp;
      ScopedEnv tmpdir("TMPDIR", tmp.path().string());
      const auto data = tmp / kAppIdentifier;
      fill_data_dir(data);
      auto planted = data / file;
      if (link) {
        std::filesystem::rename(planted, tmp / "elsewhere");
        std::filesystem::create_symlink(tmp / "elsewhere", planted);
        planted = tmp / "elsewhere";
      } else {
        give_to_another_account(planted);
      }
      const auto before = describe(planted);

      Recorded recorded;
      auto state =
          setup_app(std::make_shared<RecordingApp>(std::nullopt), recording_services(recorded));
      const bool settings_read = file != "settings.json";
      const bool queue_read = file != "queue.db";
      std::vector<std::string> steps = {"realtime", "sync"};
      if (file != "device_token") {
        const std::string base = settings_read ? kPlantedBase : std::string(kDefaultApiBase);
        steps.insert(steps.begin(), "client " + base + " tfp_planted");
      }
      EXPECT_EQ(recorded.steps, steps);
      EXPECT_EQ(state->current_settings.get().interval_secs, settings_read ? 30u : 600u);
      EXPECT_EQ(state->queue->count().value_or(-1), queue_read ? 1 : 0);
      EXPECT_EQ(std::filesystem::exists(tmp / "tallyfern-tracker-queue.db"), !queue_read);
      EXPECT_EQ(read_device_token(data).has_value(), file != "device_token");
      if (file == "device_token") {
        EXPECT_FALSE(write_device_token(data, "tfp_new"));
      }
      EXPECT_EQ(describe(planted), before) << "the planted file is untouched";
    }
  }
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The client ids of the rows a queue holds, oldest first.
std::vector<std::string> client_ids(Queue& queue) {
  std::vector<std::string> ids;
  for (const auto& row : queue.read_batch(10).value_or(std::vector<PendingInterval>{})) {
    ids.push_back(row.client_id);
  }
  return ids;
}

// What a crash leaves of a queue that held the one row `row`, in the middle of a write
// transaction that removed it: the database with some of the transaction's pages already
// written, and the rollback journal with the pages from before, which SQLite finds hot and plays
// back on the next open.
struct Crashed {
  std::string database;
  std::string journal;
};

Crashed crash_in_a_write(const std::string& row) {
  testing::TempDir dir;
  const auto db = dir / "queue.db";
  {
    auto queue = open_queue(db.string()).value();
    EXPECT_TRUE(queue->enqueue_interval(a_row(row)));
  }
  const std::string before = file_bytes(db);
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> connection(raw, sqlite3_close);
  EXPECT_EQ(sqlite3_exec(raw,
                         "PRAGMA journal_mode=DELETE; BEGIN IMMEDIATE; DELETE FROM pending;"
                         "INSERT INTO pending (client_id, contract_id, started_at, ended_at,"
                         " worked_on, minutes) VALUES ('mid-write', 'k', 's', 'e', 'w', 1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The transaction's pages reach the file before it ends, as they do when the cache spills;
  // the files are taken as a crash at this moment would leave them.
  EXPECT_EQ(sqlite3_db_cacheflush(raw), SQLITE_OK);
  Crashed crashed{file_bytes(db), file_bytes(db.string() + "-journal")};
  EXPECT_NE(crashed.database, before) << "the crash leaves the file half written";
  sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
  return crashed;
}

// The write-ahead log of a queue that holds the one row `row`, as it lies beside the database
// before its pages are copied back into it.
std::string write_ahead_log_of(const std::string& row) {
  testing::TempDir dir;
  const auto db = dir / "queue.db";
  (void)open_queue(db.string()).value();
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // Once it has read, this connection holds the database while it stays open, so the queue's
  // closing leaves the log as it is.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> holder(raw, sqlite3_close);
  EXPECT_EQ(sqlite3_exec(raw, "PRAGMA journal_mode=WAL; SELECT count(*) FROM pending", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  {
    auto queue = open_queue(db.string()).value();
    EXPECT_TRUE(queue->enqueue_interval(a_row(row)));
  }
  std::string log = file_bytes(db.string() + "-wal");
  EXPECT_FALSE(log.empty());
  return log;
}

// Where the queue file lies: the fallback in the temporary directory, a data directory that
// lies directly there, or a data directory elsewhere (under the home).
enum class QueueAt { Fallback, SharedDir, HomeDir };

// The data directory to start with in the temporary directory `tmp` so that the queue file lies
// `at` that place, and where the queue file then is.
struct QueuePlace {
  std::filesystem::path data_dir;
  std::filesystem::path queue_file;
};

QueuePlace place_queue(const std::filesystem::path& tmp, QueueAt at) {
  switch (at) {
    case QueueAt::Fallback:
      std::ofstream(tmp / "file") << "x";
      // Cannot be made: the queue falls back.
      return {tmp / "file" / "data", tmp / "tallyfern-tracker-queue.db"};
    case QueueAt::SharedDir:
      std::filesystem::create_directories(tmp / kAppIdentifier);
      return {tmp / kAppIdentifier, tmp / kAppIdentifier / "queue.db"};
    case QueueAt::HomeDir: break;
  }
  std::filesystem::create_directories(tmp / "home" / "data");
  return {tmp / "home" / "data", tmp / "home" / "data" / "queue.db"};
}

// Whether SQLite would find a hot journal at `path`: one whose first byte is not zero.
bool is_hot_journal(const std::filesystem::path& path) {
  const std::string bytes = file_bytes(path);
  return !bytes.empty() && bytes.front() != '\0';
}

// What is put beside the queue file (or, for no suffix, at it): another account's rollback
// journal or write-ahead log built from a queue of its own, the journal of our own queue's
// crash (which also leaves our queue file half written), or the queue file's own bytes.
enum class Content { TheirJournal, TheirLog, OurJournal, QueueFile };

// How it is put there: as another account's file open to everyone, as a link to a file of
// ours, as a second name of a file of ours (a hard link), or as a plain file of ours.
enum class Planted { ByAnother, AsALink, AsAHardLink, AsOurs };

void plant(const std::filesystem::path& path, const std::string& bytes, Planted how,
           const std::filesystem::path& elsewhere) {
  switch (how) {
    case Planted::ByAnother:
      write_file(path, bytes);
      ASSERT_EQ(chmod(path.c_str(), 0666), 0);
      give_to_another_account(path);
      break;
    case Planted::AsALink:
      write_file(elsewhere, bytes);
      std::filesystem::create_symlink(elsewhere, path);
      break;
    case Planted::AsAHardLink:
      write_file(path, bytes);
      std::filesystem::create_hard_link(path, elsewhere);
      break;
    case Planted::AsOurs: write_file(path, bytes); break;
  }
}

// SQLite plays back a hot journal and reads a write-ahead log that it finds beside a database,
// whoever put them there. In the shared temporary directory the queue is used only when they
// are ours alone; under the home they stay SQLite's business.
TEST(SetupApp, SideFilesOfASharedQueueMustBeOursAlone) {
  struct Case {
    std::string name;
    QueueAt at;
    std::string suffix;  // empty: the queue file itself
    Content content;
    Planted how;
    std::vector<std::string> rows;  // what the opened queue holds; none: the file was refused
  };
  using enum QueueAt;
  using enum Content;
  using enum Planted;
  const std::vector<Case> cases = {
      {"another account's hot journal", Fallback, "-journal", TheirJournal, ByAnother, {}},
      {"a link to a hot journal", Fallback, "-journal", TheirJournal, AsALink, {}},
      {"a hot journal with a second name", Fallback, "-journal", TheirJournal, AsAHardLink, {}},
      {"another account's log", Fallback, "-wal", TheirLog, ByAnother, {}},
      {"a link to a log", Fallback, "-wal", TheirLog, AsALink, {}},
      {"another account's log index", Fallback, "-shm", TheirLog, ByAnother, {}},
      {"a queue file with a second name", Fallback, "", QueueFile, AsAHardLink, {}},
      {"shared data dir: their journal", SharedDir, "-journal", TheirJournal, ByAnother, {}},
      {"shared data dir: a link to a log", SharedDir, "-wal", TheirLog, AsALink, {}},
      {"our journal from a crash", Fallback, "-journal", OurJournal, AsOurs, {"ours"}},
      {"shared data dir: our journal", SharedDir, "-journal", OurJournal, AsOurs, {"ours"}},
      {"home: our journal, second name", HomeDir, "-journal", OurJournal, AsAHardLink, {"ours"}},
  };
  const Crashed theirs = crash_in_a_write("theirs");
  const Crashed ours = crash_in_a_write("ours");
  const std::string their_log = write_ahead_log_of("theirs");

  for (const auto& c : cases) {
    if (c.how == Planted::ByAnother && geteuid() != 0) continue;  // needs root
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const auto [data_dir, queue_file] = place_queue(tmp.path(), c.at);
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    if (c.content == Content::OurJournal) {
      write_file(queue_file, ours.database);
    } else {
      auto queue = open_queue(queue_file.string()).value();
      ASSERT_TRUE(queue->enqueue_interval(a_row("ours")));
    }
    const std::map<Content, std::string> bytes = {{Content::TheirJournal, theirs.journal},
                                                  {Content::TheirLog, their_log},
                                                  {Content::OurJournal, ours.journal},
                                                  {Content::QueueFile, file_bytes(queue_file)}};
    const std::filesystem::path side = queue_file.string() + c.suffix;
    plant(side, bytes.at(c.content), c.how, tmp / "elsewhere");
    const std::string queue_before = describe(queue_file);
    const std::string side_before = describe(side);

    auto queue = open_queue_with_fallbacks(data_dir);
    EXPECT_EQ(client_ids(*queue), c.rows);
    ASSERT_TRUE(queue->enqueue_interval(a_row("new")));
    if (c.rows.empty()) {
      EXPECT_TRUE(describe(queue_file) == queue_before) << "our file is untouched";
      EXPECT_TRUE(describe(side) == side_before) << "the planted file is untouched";
    } else {
      // Gone, or, beside a queue that holds its lock, kept with its header zeroed.
      EXPECT_FALSE(is_hot_journal(side)) << "the journal was played back";
    }
  }
}

using Ids = std::vector<std::string>;

// Another account's hot journal and write-ahead log, each built from a queue of its own that
// holds the row "theirs", by the suffix of their names.
std::map<std::string, std::string> their_side_files() {
  return {{"-journal", crash_in_a_write("theirs").journal}, {"-wal", write_ahead_log_of("theirs")}};
}

// The rows the queue file at `path` holds, read from a copy of its bytes alone: whatever lies
// beside it is neither played back nor taken in.
Ids rows_in_file(const std::filesystem::path& path) {
  testing::TempDir copy;
  write_file(copy / "queue.db", file_bytes(path));
  return client_ids(*open_queue((copy / "queue.db").string()).value());
}

// SQLite looks beside the file for a hot journal or a log when it takes the file's lock. A
// queue in the shared temporary directory keeps its lock for as long as it runs, so nothing
// put beside it meanwhile is played back, even under a name taken from it (which only root
// can do there).
TEST(SetupApp, NothingPutBesideARunningSharedQueueIsPlayedBack) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another account";
  struct Case {
    std::string name;
    QueueAt at;
    std::string suffix;
  };
  using enum QueueAt;
  const std::vector<Case> cases = {
      {"another account's hot journal", Fallback, "-journal"},
      {"another account's log", Fallback, "-wal"},
      {"shared data dir: another account's hot journal", SharedDir, "-journal"},
      {"shared data dir: another account's log", SharedDir, "-wal"},
  };
  const auto theirs = their_side_files();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const auto [data_dir, queue_file] = place_queue(tmp.path(), c.at);
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    auto queue = open_queue_with_fallbacks(data_dir);
    ASSERT_TRUE(queue->enqueue_interval(a_row("ours")));

    const std::filesystem::path side = queue_file.string() + c.suffix;
    std::filesystem::remove(side);  // the journal we keep, if any: root takes its name
    plant(side, theirs.at(c.suffix), Planted::ByAnother, {});
    EXPECT_EQ(client_ids(*queue), Ids{"ours"});
    EXPECT_EQ(queue->count().value_or(-1), 1);
    queue.reset();
    EXPECT_EQ(rows_in_file(queue_file), Ids{"ours"}) << "the file still holds our row";
  }
}

// Makes this thread reach files as the account 65534 does (its permissions, the owner of what it
// creates), for as long as it lives.
class AsAnotherAccount {
 public:
  AsAnotherAccount() : gid_(setfsgid(65534)), uid_(setfsuid(65534)) {}
  ~AsAnotherAccount() {
    setfsuid(uid_);
    setfsgid(gid_);
  }
  AsAnotherAccount(const AsAnotherAccount&) = delete;
  AsAnotherAccount& operator=(const AsAnotherAccount&) = delete;

 private:
  int gid_;
  int uid_;
};

// Puts `bytes` at `path` as another account can in a directory open to everyone: written under
// a name of its own, open to everyone, then renamed over `path`. Whether it got there.
bool put_as_another_account(const std::filesystem::path& path, const std::string& bytes) {
  const AsAnotherAccount as_them;
  const std::filesystem::path theirs = path.string() + ".theirs";
  write_file(theirs, bytes);
  return chmod(theirs.c_str(), 0666) == 0 && rename(theirs.c_str(), path.c_str()) == 0;
}

// Makes every write of this process past `bytes` into a file fail, as a full disk does, for as
// long as it lives.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) : signal_(std::signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, signal_);
  }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  void (*signal_)(int);
  rlimit old_{};
};

// After a write that failed (here a screenshot larger than the page cache, on a full disk)
// SQLite looks beside the file by name before its next read, lock or not, and it makes its
// journal at its first write in whatever file it finds under that name. In a temporary
// directory shared by every account, another one cannot have put a file under either name
// since the queue opened: those names are ours.
TEST(SetupApp, AnotherAccountPutsNothingBesideARunningFallbackQueue) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can act as another account";
  const auto theirs = their_side_files();

  for (const auto& [suffix, bytes] : theirs) {
    SCOPED_TRACE(suffix);
    testing::TempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 01777), 0);
    const auto [data_dir, queue_file] = place_queue(tmp.path(), QueueAt::Fallback);
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    {
      auto earlier = open_queue_with_fallbacks(data_dir);
      ASSERT_TRUE(earlier->enqueue_interval(a_row("ours")));
    }
    auto queue = open_queue_with_fallbacks(data_dir);

    const std::filesystem::path side = queue_file.string() + suffix;
    EXPECT_FALSE(put_as_another_account(side, bytes));
    PendingInterval large = a_row("large");
    large.png.assign(2 << 20, 0x5a);
    {
      const ScopedFileSizeLimit full(std::filesystem::file_size(queue_file) + (64 << 10));
      EXPECT_FALSE(queue->enqueue_interval(large)) << "the write fails";
    }
    EXPECT_EQ(client_ids(*queue), Ids{"ours"});
    queue.reset();
    EXPECT_EQ(rows_in_file(queue_file), Ids{"ours"}) << "the file still holds our row";
  }
}

// A running copy of the program holds the fallback file for as long as it runs: a second one
// on the same file waits out SQLite's busy time-out (five seconds) at opening, then keeps its
// queue in memory. Neither sees the other's rows.
TEST(SetupApp, ASecondCopyOnTheSameFallbackFileQueuesInMemory) {
  testing::TempDir tmp;
  const auto [data_dir, queue_file] = place_queue(tmp.path(), QueueAt::Fallback);
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  auto first = open_queue_with_fallbacks(data_dir);
  ASSERT_TRUE(first->enqueue_interval(a_row("first")));

  auto second = open_queue_with_fallbacks(data_dir);
  ASSERT_TRUE(second->enqueue_interval(a_row("second")));
  EXPECT_EQ(client_ids(*second), Ids{"second"});
  EXPECT_EQ(client_ids(*first), Ids{"first"});
  first.reset();
  EXPECT_EQ(rows_in_file(queue_file), Ids{"first"});
}

}  // namespace
}  // namespace tallyfern
