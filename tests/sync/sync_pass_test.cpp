#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "api/api_client.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/unanswered_peers.h"
#include "tracker/sync_loop.h"

namespace tallyfern {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using testing::FakeReply;

constexpr const char* kExchange = "/v1/auth/device/token";
constexpr const char* kUpload = "/v1/files?folder=tracker";
constexpr const char* kIntervals = "/v1/hourly/c1/intervals";

std::string accepted(const std::string& client_id, const char* error = nullptr) {
  json result = {{"client_interval_id", client_id}, {"log", nullptr}};
  result["error"] = error ? json(error) : json(nullptr);
  return json{{"results", json::array({result})}}.dump();
}

class SyncPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.reply(
        "POST", kExchange, 200,
        R"({"access_token":"acc","expires_in":3600,"device_expires_at":"2030-06-01T00:00:00Z"})");
    set_api_client(*state, api_client_new(server.base_url() + "/", "dev"));
  }

  // Queues a row; rows are read back in the order they were added.
  void add_row(const std::string& id, std::vector<std::uint8_t> png = {},
               const std::string& contract = "c1", std::optional<std::string> memo = {}) {
    PendingInterval row;
    row.client_id = id;
    row.contract_id = contract;
    row.started_at = "2026-01-05T09:00:00+00:00";
    row.ended_at = "2026-01-05T09:10:00+00:00";
    row.worked_on = "2026-01-05";
    row.minutes = 10;
    row.memo = memo.value_or("memo " + id);
    row.activity_pct = 40;
    row.png = std::move(png);
    row.source = "tracker";
    ASSERT_TRUE(queue->enqueue_interval(row));
  }

  std::vector<std::string> queued_ids() {
    std::vector<std::string> ids;
    const std::vector<PendingInterval> rows = queue->read_batch(100).value();
    for (const auto& row : rows) ids.push_back(row.client_id);
    return ids;
  }

  std::vector<std::string> posted_ids() {
    std::vector<std::string> ids;
    for (const auto& request : server.requests_to("POST", kIntervals)) {
      ids.push_back(json::parse(request.body)["intervals"][0]["client_interval_id"]);
    }
    return ids;
  }

  TrackerStatus status() { return state->tracker_status.get(); }

  // One pass, remembering what the passes before it saw of failing uploads, as the loop does.
  void run_pass() { sync_pass(*state, failing); }

  // An empty queue, a fresh application state without client and a fresh memory of the passes,
  // for the next case of a table.
  void start_afresh() {
    queue = open_queue(":memory:").value();
    state = std::make_shared<AppState>("/nonexistent", Settings::defaults(), queue);
    failing = FailingUploads([this] { return boot_time; });
  }

  FakeHttpServer server;
  std::shared_ptr<Queue> queue = open_queue(":memory:").value();
  std::shared_ptr<AppState> state =
      std::make_shared<AppState>("/nonexistent", Settings::defaults(), queue);
  // The boot-time clock the passes see; it moves only when a test moves it.
  BootClock::time_point boot_time{std::chrono::hours(100)};
  FailingUploads failing{[this] { return boot_time; }};
};

TEST_F(SyncPassTest, WithoutClientNothingIsTouched) {
  set_api_client(*state, nullptr);
  add_row("a");
  state->tracker_status.update([](TrackerStatus& s) { s.last_sync_error = "from the session"; });
  const TrackerStatus before = status();
  run_pass();
  run_pass();
  EXPECT_EQ(status(), before);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SyncPassTest, EmptyQueueClearsTheNoteAndReportsTheExpiry) {
  state->tracker_status.update([](TrackerStatus& s) { s.last_sync_error = "block note"; });
  run_pass();
  EXPECT_EQ(status().last_sync_error, "");
  EXPECT_EQ(status().pairing_expires_at, "2030-06-01T00:00:00Z");
  EXPECT_FALSE(status().pairing_expired);
}

TEST_F(SyncPassTest, RowsGoOldestFirstWithTheirScreenshots) {
  add_row("a", {1, 2, 3});
  add_row("b");
  server.reply("POST", kUpload, 200, R"({"id":"file-a"})");
  server.handle("POST", kIntervals, [](const testing::RecordedRequest& request) {
    const json body = json::parse(request.body);
    return FakeReply{201, accepted(body["intervals"][0]["client_interval_id"])};
  });

  run_pass();

  EXPECT_EQ(posted_ids(), (std::vector<std::string>{"a", "b"}));
  const auto posts = server.requests_to("POST", kIntervals);
  const json first = json::parse(posts[0].body);
  EXPECT_EQ(first["intervals"][0]["screenshot_file_id"], "file-a");
  EXPECT_EQ(first["source"], "tracker");
  EXPECT_FALSE(json::parse(posts[1].body)["intervals"][0].contains("screenshot_file_id"));
  EXPECT_EQ(posts[0].header("authorization"), "Bearer acc");
  EXPECT_EQ(server.count("POST", kUpload), 1u);
  EXPECT_TRUE(queued_ids().empty());
  EXPECT_EQ(status().last_sync_error, "");
  EXPECT_FALSE(status().last_synced_at.empty());
}

TEST_F(SyncPassTest, ARowWithAReferenceIsNotUploadedAgain) {
  add_row("a", {9, 9});
  ASSERT_TRUE(queue->record_upload("a", "earlier-ref"));
  server.reply("POST", kIntervals, 201, accepted("a"));
  run_pass();
  EXPECT_EQ(server.count("POST", kUpload), 0u);
  EXPECT_EQ(
      json::parse(
          server.requests_to("POST", kIntervals)[0].body)["intervals"][0]["screenshot_file_id"],
      "earlier-ref");
}

TEST_F(SyncPassTest, A409KeepsTheRowAndLeavesTheWaitingNote) {
  add_row("a");
  add_row("b");
  server.reply("POST", kIntervals, 409, R"({"error":{"message":"Week is closed"}})");
  server.reply("POST", kIntervals, 201, accepted("b"));
  run_pass();
  EXPECT_EQ(posted_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(status().last_sync_error, "Waiting to sync — Week is closed");
}

TEST_F(SyncPassTest, AFailureAfterA409EndsThePassButTheWaitingNoteStays) {
  add_row("a");
  add_row("b");
  add_row("c");
  server.reply("POST", kIntervals, 409, R"({"message":"Over the cap"})");
  server.reply("POST", kIntervals, 500, "oops");
  run_pass();
  EXPECT_EQ(posted_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(status().last_sync_error, "Waiting to sync — Over the cap");
}

TEST_F(SyncPassTest, AnswersAndFailuresByStatus) {
  struct Case {
    int status;
    std::string body;
    bool deleted;
    std::string note;
  };
  const Case cases[] = {
      {404, "{}", true, "rejected: the server refused this (404 Not Found)"},
      {422, R"({"error":"closed"})", true, "rejected: closed"},
      {403, "", true,
       "rejected: not allowed to log to this contract — accept the assignment on the web first"},
      {200, accepted("x", "duplicate interval"), true, "rejected: duplicate interval"},
      {201, accepted("x"), true, ""},
      {200, R"({"results":[]})", false, "sync: no results in interval response"},
      {200, R"({"ok":true})", false, "sync: no results in interval response"},
      {200, R"({"results":[{"error":"no id"}]})", false, ""},
      {429, R"({"message":"slow down"})", false, "sync: slow down"},
      {408, "", false, "sync: the server refused this (408 Request Timeout)"},
      {425, "", false, "sync: the server refused this (425 Too Early)"},
      {503, "", false, "sync: the server refused this (503 Service Unavailable)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " " + std::to_string(c.status));
    add_row("x");
    state->tracker_status.update([](TrackerStatus& s) { s.last_synced_at.clear(); });
    server.handle("POST", kIntervals, [&](const auto&) { return FakeReply{c.status, c.body}; });
    run_pass();
    EXPECT_EQ(queued_ids().empty(), c.deleted);
    if (!c.note.empty() || c.deleted) {
      EXPECT_EQ(status().last_sync_error, c.note);
    } else {
      // An unreadable result: the note names the reading problem.
      EXPECT_EQ(status().last_sync_error.rfind("sync: interval result", 0), 0u);
    }
    EXPECT_EQ(status().last_synced_at.empty(), !c.deleted);
    ASSERT_TRUE(queue->delete_pending_row("x"));
  }
}

TEST_F(SyncPassTest, A401IsRetriedOnceWithAFreshTokenThenFails) {
  add_row("a");
  server.reply("POST", kIntervals, 401, "{}");
  run_pass();
  EXPECT_EQ(server.count("POST", kIntervals), 2u);
  // One exchange for the sign-in check, one for the refresh after the first 401.
  EXPECT_EQ(server.count("POST", kExchange), 2u);
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(status().last_sync_error, "sync: the server refused this (401 Unauthorized)");
}

TEST_F(SyncPassTest, TheFifthFailedUploadDropsTheScreenshot) {
  add_row("a", {1, 2, 3, 4});
  // A refusal: the service answers for this screenshot itself.
  server.reply("POST", kUpload, 413, "");
  for (int pass = 1; pass <= 5; ++pass) {
    run_pass();
    EXPECT_EQ(status().last_sync_error, "upload: screenshot upload failed (413 Payload Too Large)");
    EXPECT_EQ(server.count("POST", kIntervals), 0u);
    EXPECT_EQ(queue->read_batch(1).value().at(0).png.empty(), pass == 5) << pass;
  }
  server.reply("POST", kIntervals, 201, accepted("a"));
  run_pass();
  EXPECT_EQ(server.count("POST", kUpload), 5u);
  const auto posts = server.requests_to("POST", kIntervals);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_FALSE(json::parse(posts[0].body)["intervals"][0].contains("screenshot_file_id"));
  EXPECT_TRUE(queued_ids().empty());
}

// Makes storing an upload's reference fail, as a database busy with another writer would,
// while every other statement still works. The row then keeps its screenshot without a
// reference, so it is uploaded again and its failed posts count towards giving it up.
void refuse_recording_uploads(const std::filesystem::path& db) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> connection(raw, sqlite3_close);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TRIGGER refuse_ref BEFORE UPDATE OF screenshot_ref ON pending "
                         "BEGIN SELECT RAISE(ABORT, 'database is locked'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
}

// A refusal of the screenshot itself, which counts without any check.
FakeReply upload_failed() {
  return FakeReply{413, ""};
}
FakeReply uploaded(const std::string& ref) {
  return FakeReply{200, json{{"id", ref}}.dump()};
}

TEST_F(SyncPassTest, FailedUploadsAndPostsOfARowCountTogetherTowardsDroppingItsScreenshot) {
  struct Case {
    const char* name;
    std::vector<FakeReply> uploads;     // one per pass that uploads, in order
    std::vector<FakeReply> posts;       // likewise; the last one takes the row
    std::vector<bool> screenshot_kept;  // after each pass; the row goes in the pass after
  };
  const Case cases[] = {
      {"the fifth failure is an upload: the screenshot goes with it",
       {upload_failed(), uploaded("f-1"), uploaded("f-2"), upload_failed(), upload_failed()},
       {{409, R"({"message":"Week is closed"})"}, {500, ""}, {201, accepted("a")}},
       {true, true, true, true, false}},
      {"the fifth failure is a post: the screenshot is tried once more and goes when that fails",
       {upload_failed(), upload_failed(), uploaded("f-1"), uploaded("f-2"), uploaded("f-3"),
        upload_failed()},
       {{409, R"({"message":"Week is closed"})"}, {500, ""}, {503, ""}, {201, accepted("a")}},
       {true, true, true, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    queue = open_queue((dir / "queue.db").string()).value();
    state = std::make_shared<AppState>(dir.path(), Settings::defaults(), queue);
    set_api_client(*state, api_client_new(server.base_url(), "dev"));
    refuse_recording_uploads(dir / "queue.db");
    server.clear("POST", kUpload);
    server.clear("POST", kIntervals);
    for (const FakeReply& reply : c.uploads) server.reply("POST", kUpload, reply);
    for (const FakeReply& reply : c.posts) server.reply("POST", kIntervals, reply);
    const std::size_t uploads_before = server.count("POST", kUpload);
    const std::size_t posts_before = server.count("POST", kIntervals);
    add_row("a", {1, 2, 3});

    for (std::size_t pass = 0; pass < c.screenshot_kept.size(); ++pass) {
      run_pass();
      ASSERT_EQ(queued_ids(), std::vector<std::string>{"a"}) << "pass " << pass + 1;
      EXPECT_EQ(queue->read_batch(1).value().at(0).png.empty(), !c.screenshot_kept[pass])
          << "pass " << pass + 1;
    }
    // Every failure of the row counted, and only the failed uploads were asked for again.
    EXPECT_EQ(server.count("POST", kUpload) - uploads_before, c.uploads.size());
    EXPECT_EQ(server.count("POST", kIntervals) - posts_before, c.posts.size() - 1);

    // Without its screenshot the interval can go.
    run_pass();
    EXPECT_TRUE(queued_ids().empty());
    EXPECT_EQ(server.count("POST", kUpload) - uploads_before, c.uploads.size());
    const auto posts = server.requests_to("POST", kIntervals);
    ASSERT_EQ(posts.size() - posts_before, c.posts.size());
    EXPECT_FALSE(json::parse(posts.back().body)["intervals"][0].contains("screenshot_file_id"));
    EXPECT_EQ(status().last_sync_error, "");
  }
}

FakeReply accept_posted_interval(const testing::RecordedRequest& request) {
  const json body = json::parse(request.body);
  return FakeReply{201, accepted(body["intervals"][0]["client_interval_id"])};
}

TEST_F(SyncPassTest, ARowTheUserDeletesDuringThePassIsNotSent) {
  for (const char* id : {"a", "b", "c", "d"}) add_row(id, {1, 2, 3});
  // The user deletes rows while the pass is uploading: "c" while the screenshot of "a" goes,
  // and "b" while its own screenshot goes.
  server.handle("POST", kUpload, [&](const testing::RecordedRequest&) {
    const std::size_t upload = server.count("POST", kUpload);
    if (upload == 1) {
      EXPECT_TRUE(queue->delete_pending_row("c"));
    } else if (upload == 2) {
      EXPECT_TRUE(queue->delete_pending_row("b"));
    }
    return uploaded("file-" + std::to_string(upload));
  });
  server.handle("POST", kIntervals, accept_posted_interval);

  run_pass();

  // "c" went nowhere, "b" got no interval, and "d" after them went as usual.
  EXPECT_EQ(server.count("POST", kUpload), 3u);
  EXPECT_EQ(posted_ids(), (std::vector<std::string>{"a", "d"}));
  const auto posts = server.requests_to("POST", kIntervals);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(json::parse(posts[1].body)["intervals"][0]["screenshot_file_id"], "file-3");
  EXPECT_TRUE(queued_ids().empty());
  EXPECT_EQ(status().last_sync_error, "");
}

// A client of `base_url` that gives up on a request after `limit`, to meet silence quickly.
std::shared_ptr<ApiClient> client_giving_up_soon(
    const std::string& base_url, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  ApiClientOptions options;
  options.http.request_timeout = limit;
  return api_client_new(base_url, "dev", std::move(options));
}

// Whether the upload carries these PNG bytes (a multipart body holds them as they are).
bool carries(const testing::RecordedRequest& upload, const std::vector<std::uint8_t>& png) {
  return upload.body.find(std::string(png.begin(), png.end())) != std::string::npos;
}

// How many failures have been held against the row so far (asking counts one more).
std::int64_t failures_held_against(Queue& queue, const std::string& id) {
  return queue.bump_attempts(id).value() - 1;
}

TEST_F(SyncPassTest, OneScreenshotTheServiceKeepsFailingOnIsGivenUpAtItsFifthFailure) {
  const std::vector<std::uint8_t> failing_png = {0xba, 0xd1, 0xba, 0xd2};
  const std::string send_failed =
      "upload: error sending request for url (" + server.base_url() + kUpload + "): ";
  struct Case {
    const char* outcome;
    FakeReply upload;    // to that one screenshot; the service answers everything else
    std::string note;    // the note each failed pass leaves
    bool note_is_start;  // the note goes on with the client's own words
  };
  const Case cases[] = {
      {"closed after the upload was read", FakeReply::none(testing::FakeEnding::Close), send_failed,
       true},
      {"reset after the upload was read", FakeReply::none(testing::FakeEnding::Reset), send_failed,
       true},
      {"no answer", FakeReply::none(testing::FakeEnding::Ignore), send_failed, true},
      {"413", FakeReply{413, ""}, "upload: screenshot upload failed (413 Payload Too Large)",
       false},
      {"500", FakeReply{500, ""}, "upload: screenshot upload failed (500 Internal Server Error)",
       false},
      {"503 to that upload alone", FakeReply{503, ""},
       "upload: screenshot upload failed (503 Service Unavailable)", false},
      {"429 to that upload alone", FakeReply{429, ""},
       "upload: screenshot upload failed (429 Too Many Requests)", false},
      {"408 to that upload alone", FakeReply{408, ""},
       "upload: screenshot upload failed (408 Request Timeout)", false},
      {"200 without a file reference", FakeReply{200, R"({"files":[]})"},
       "upload: no file ref in upload response", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    start_afresh();
    set_api_client(*state, client_giving_up_soon(server.base_url()));
    add_row("a", failing_png);
    add_row("b", {7, 7, 7});
    auto failed_uploads = std::make_shared<std::atomic<int>>(0);
    server.handle("POST", kUpload,
                  [failing_png, failed_uploads, reply = c.upload](const auto& request) {
                    if (!carries(request, failing_png)) return uploaded("file-b");
                    ++*failed_uploads;
                    return reply;
                  });
    server.handle("POST", kIntervals, accept_posted_interval);
    const std::size_t posts_before = server.count("POST", kIntervals);

    for (int pass = 1; pass <= 5; ++pass) {
      const int tried_before = failed_uploads->load();
      run_pass();
      // libcurl sends a request once more on a fresh connection when a reused one ends without
      // a reply, so a pass may try the upload twice.
      EXPECT_GT(failed_uploads->load(), tried_before) << "pass " << pass;
      const std::string note = status().last_sync_error;
      EXPECT_EQ(c.note_is_start ? note.substr(0, c.note.size()) : note, c.note) << "pass " << pass;
      ASSERT_EQ(queued_ids(), (std::vector<std::string>{"a", "b"})) << "pass " << pass;
      EXPECT_EQ(queue->read_batch(1).value().at(0).png.empty(), pass == 5) << "pass " << pass;
    }
    EXPECT_EQ(server.count("POST", kIntervals), posts_before);

    // The older interval goes without its screenshot, and the newer block follows it.
    const int tried = failed_uploads->load();
    run_pass();
    EXPECT_TRUE(queued_ids().empty());
    EXPECT_EQ(failed_uploads->load(), tried);
    const auto posts = server.requests_to("POST", kIntervals);
    ASSERT_EQ(posts.size() - posts_before, 2u);
    const json older = json::parse(posts[posts_before].body)["intervals"][0];
    const json newer = json::parse(posts[posts_before + 1].body)["intervals"][0];
    EXPECT_EQ(older["client_interval_id"], "a");
    EXPECT_FALSE(older.contains("screenshot_file_id"));
    EXPECT_EQ(newer["client_interval_id"], "b");
    EXPECT_EQ(newer["screenshot_file_id"], "file-b");
    EXPECT_EQ(status().last_sync_error, "");
  }
}

TEST_F(SyncPassTest, AnOutageOfTheUploadRouteAloneCostsNoScreenshot) {
  struct Case {
    const char* outage;
    FakeReply upload;  // to every upload, while sign-in and interval posts work
  };
  const Case cases[] = {
      {"503 to every upload", FakeReply{503, ""}},
      {"500 to every upload", FakeReply{500, ""}},
      {"every upload closed after it was read", FakeReply::none(testing::FakeEnding::Close)},
      {"every upload reset", FakeReply::none(testing::FakeEnding::Reset)},
      {"no answer to any upload", FakeReply::none(testing::FakeEnding::Ignore)},
  };
  const std::vector<std::uint8_t> older_png = {0x0a, 0x01, 0x0a};
  const std::vector<std::uint8_t> newer_png = {0x0b, 0x02, 0x0b};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outage);
    start_afresh();
    set_api_client(*state,
                   client_giving_up_soon(server.base_url(), std::chrono::milliseconds(500)));
    add_row("a", older_png);
    add_row("b", newer_png);
    auto route_down = std::make_shared<std::atomic<bool>>(true);
    server.handle(
        "POST", kUpload,
        [route_down, older_png, reply = c.upload](const testing::RecordedRequest& request) {
          if (*route_down) return reply;
          return uploaded(carries(request, older_png) ? "file-a" : "file-b");
        });
    server.handle("POST", kIntervals, accept_posted_interval);
    const std::size_t posts_before = server.count("POST", kIntervals);

    // Ten passes: 200 s of the loop's rhythm.
    for (int pass = 1; pass <= 10; ++pass) {
      run_pass();
      EXPECT_EQ(status().last_sync_error.rfind("upload: ", 0), 0u) << status().last_sync_error;
      const std::vector<PendingInterval> rows = queue->read_batch(10).value();
      ASSERT_EQ(rows.size(), 2u) << "pass " << pass;
      for (const PendingInterval& row : rows) {
        EXPECT_FALSE(row.png.empty()) << row.client_id << ", pass " << pass;
      }
    }
    EXPECT_EQ(server.count("POST", kIntervals), posts_before);

    // The route is back: both blocks arrive with their screenshots, oldest first.
    *route_down = false;
    run_pass();
    EXPECT_TRUE(queued_ids().empty());
    const auto posts = server.requests_to("POST", kIntervals);
    ASSERT_EQ(posts.size() - posts_before, 2u);
    const json older = json::parse(posts[posts_before].body)["intervals"][0];
    const json newer = json::parse(posts[posts_before + 1].body)["intervals"][0];
    EXPECT_EQ(older["client_interval_id"], "a");
    EXPECT_EQ(older["screenshot_file_id"], "file-a");
    EXPECT_EQ(newer["client_interval_id"], "b");
    EXPECT_EQ(newer["screenshot_file_id"], "file-b");
    EXPECT_EQ(status().last_sync_error, "");
  }
}

// Queued rows with or without a screenshot, written one letter a row.
struct QueueShape {
  std::string ids;          // one letter a row, oldest first
  std::string screenshots;  // 's' a row with a screenshot, 'x' one the service fails on, '-' none

  std::string id(std::size_t row) const { return std::string(1, ids[row]); }
  bool has_screenshot(std::size_t row) const { return screenshots[row] != '-'; }
  bool failing(std::size_t row) const { return screenshots[row] == 'x'; }
  // The row's screenshot, a PNG that no other test screenshot contains.
  std::vector<std::uint8_t> png(std::size_t row) const {
    if (!has_screenshot(row)) return {};
    return {0xf1, 0xe2, static_cast<std::uint8_t>(row), 0xd3};
  }
  // The row whose screenshot an upload carries.
  std::optional<std::size_t> row_carried_by(const testing::RecordedRequest& upload) const {
    for (std::size_t row = 0; row < ids.size(); ++row) {
      if (has_screenshot(row) && carries(upload, png(row))) return row;
    }
    return std::nullopt;
  }
};

// Every interval of `shape` was posted since the first `posts_before` posts, oldest first, each
// with its screenshot where `kept(row)` and without one elsewhere.
void expect_posted_in_order(const FakeHttpServer& server, std::size_t posts_before,
                            const QueueShape& shape, const std::function<bool(std::size_t)>& kept) {
  const auto posts = server.requests_to("POST", kIntervals);
  ASSERT_EQ(posts.size() - posts_before, shape.ids.size());
  for (std::size_t row = 0; row < shape.ids.size(); ++row) {
    const json interval = json::parse(posts[posts_before + row].body)["intervals"][0];
    EXPECT_EQ(interval["client_interval_id"], shape.id(row));
    if (kept(row)) {
      EXPECT_EQ(interval.value("screenshot_file_id", ""), "file-" + shape.id(row));
    } else {
      EXPECT_FALSE(interval.contains("screenshot_file_id")) << shape.id(row);
    }
  }
}

TEST_F(SyncPassTest, AScreenshotNothingElseDecidesIsJudgedOnceItHasFailedForTheBound) {
  struct Case {
    const char* shape;
    QueueShape queue;
    FakeReply failing;                // to each upload of a screenshot marked 'x'
    std::chrono::seconds resumed_at;  // when the passes go on after the first ones
    int passes_to_empty;              // from then on, the queue is empty after so many passes
  };
  const std::string nineteen_without(19, '-');
  const Case cases[] = {
      {"tracking stopped after the failing block",
       {"a", "x"},
       FakeReply{500, ""},
       kUndecidedUploadBound,
       6},
      {"a manual entry behind it", {"am", "x-"}, FakeReply{503, ""}, kUndecidedUploadBound, 6},
      {"later blocks without screenshot",
       {"abc", "x--"},
       FakeReply::none(testing::FakeEnding::Close),
       kUndecidedUploadBound,
       6},
      {"two screenshots the service fails on are all there is",
       {"ab", "xx"},
       FakeReply{500, ""},
       kUndecidedUploadBound,
       11},
      {"two it fails on, then one it takes",
       {"abc", "xxs"},
       FakeReply{500, ""},
       kUndecidedUploadBound,
       11},
      {"19 rows without screenshot before the next one",
       {"a" + std::string("ABCDEFGHIJKLMNOPQRS") + "z", "x" + nineteen_without + "s"},
       FakeReply{429, ""},
       kUndecidedUploadBound,
       7},
      {"a night asleep: woken two hours later",
       {"am", "x-"},
       FakeReply{500, ""},
       std::chrono::hours(2),
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    start_afresh();
    set_api_client(*state, client_giving_up_soon(server.base_url()));
    for (std::size_t row = 0; row < c.queue.ids.size(); ++row) {
      add_row(c.queue.id(row), c.queue.png(row));
    }
    server.handle("POST", kUpload, [c](const testing::RecordedRequest& request) {
      const auto row = c.queue.row_carried_by(request);
      if (!row) return FakeReply{400, ""};
      return c.queue.failing(*row) ? c.failing : uploaded("file-" + c.queue.id(*row));
    });
    server.handle("POST", kIntervals, accept_posted_interval);
    const std::size_t posts_before = server.count("POST", kIntervals);
    const BootClock::time_point first_failure = boot_time;

    // Within the bound nothing decides: more passes than it takes to give a screenshot up, the
    // last of them a second before the bound, and nothing is posted or given up.
    for (int pass = 0; pass < 6; ++pass) {
      boot_time = first_failure + pass * kSyncInterval;
      run_pass();
    }
    boot_time = first_failure + kUndecidedUploadBound - std::chrono::seconds(1);
    run_pass();
    EXPECT_EQ(server.count("POST", kIntervals), posts_before);
    const std::vector<PendingInterval> held = queue->read_batch(kSyncBatchRows).value();
    ASSERT_EQ(held.size(), std::min<std::size_t>(c.queue.ids.size(), kSyncBatchRows));
    for (std::size_t row = 0; row < held.size(); ++row) {
      EXPECT_EQ(held[row].png, c.queue.png(row)) << c.queue.id(row);
    }

    // Once it has failed for the bound, the fresh sign-in decides: each failing screenshot is
    // given up at its fifth failure and every interval arrives, oldest first.
    int passes = 0;
    for (boot_time = first_failure + c.resumed_at; !queued_ids().empty() && passes < 20;
         boot_time += kSyncInterval) {
      run_pass();
      ++passes;
    }
    EXPECT_EQ(passes, c.passes_to_empty);
    expect_posted_in_order(server, posts_before, c.queue, [&](std::size_t row) {
      return c.queue.has_screenshot(row) && !c.queue.failing(row);
    });
  }
}

// How a flaky or failing upload route meets the rules that tell a bad file from a route that is
// down, together: an upload accepted now and then decides nothing while other uploads fail as
// an outage does; a bad file with one newer block behind it is still given up at its fifth
// failure; the bound decides an outage of the upload route that outlasts it; and a pass in which
// no upload goes through sends at most three.
TEST_F(SyncPassTest, UploadFailuresCountOnlyOnEvidenceThatTheRouteWorks) {
  struct Upload {
    int number;  // of all uploads in this case, from 1
    int pass;    // from 1
    bool bad;    // a screenshot marked 'x'
  };
  using Route = std::function<FakeReply(const Upload&)>;
  const auto passes_of = [](std::chrono::seconds time) {
    return static_cast<int>(time / kSyncInterval);
  };
  struct Case {
    const char* route;
    QueueShape queue;
    Route answer;         // a reply with status 0 accepts the upload
    int passes_to_empty;  // the queue is empty after so many passes, no sooner
  };
  const FakeReply accept{0, ""};
  const FakeReply down{503, ""};
  const Case cases[] = {
      {"fails three uploads, takes the fourth, then fails for three minutes",
       {"abcde", "sssss"},
       [=](const Upload& u) {
         return u.number <= 3 || (u.number > 4 && u.pass <= 12) ? down : accept;
       },
       13},
      {"fails every other upload",
       {"abcdefgh", "ssssssss"},
       [=](const Upload& u) { return u.number % 2 == 1 ? down : accept; },
       5},
      {"fails half the uploads at random",
       {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", std::string(52, 's')},
       [=, random = std::make_shared<std::mt19937>(20261216)](const Upload&) {
         return (*random)() % 2 == 0 ? down : accept;
       },
       0},
      {"the service fails on one file (500), one newer block behind it",
       {"ab", "xs"},
       [=](const Upload& u) {
         return u.bad ? FakeReply{500, ""} : accept;
       },
       6},
      {"the service fails on one file (reset), one newer block behind it",
       {"ab", "xs"},
       [=](const Upload& u) {
         return u.bad ? FakeReply::none(testing::FakeEnding::Reset) : accept;
       },
       6},
      {"ten screenshots, every upload 503 for five minutes",
       {"abcdefghij", std::string(10, 's')},
       [=](const Upload& u) { return u.pass <= 15 ? down : accept; },
       16},
      {"every upload 503 for longer than the bound",
       {"ab", "ss"},
       [=](const Upload& u) {
         return u.pass <= passes_of(kUndecidedUploadBound) + 20 ? down : accept;
       },
       passes_of(kUndecidedUploadBound) + 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    start_afresh();
    set_api_client(*state, client_giving_up_soon(server.base_url()));
    for (std::size_t row = 0; row < c.queue.ids.size(); ++row) {
      add_row(c.queue.id(row), c.queue.png(row));
    }
    auto uploads = std::make_shared<std::atomic<int>>(0);
    auto accepted_uploads = std::make_shared<std::atomic<int>>(0);
    auto pass = std::make_shared<std::atomic<int>>(0);
    server.handle("POST", kUpload, [=](const testing::RecordedRequest& request) {
      const auto row = c.queue.row_carried_by(request);
      if (!row) return FakeReply{400, ""};
      const FakeReply reply = c.answer({++*uploads, pass->load(), c.queue.failing(*row)});
      if (reply.status != 0) return reply;
      ++*accepted_uploads;
      return uploaded("file-" + c.queue.id(*row));
    });
    server.handle("POST", kIntervals, accept_posted_interval);
    const std::size_t posts_before = server.count("POST", kIntervals);

    while (!queued_ids().empty() && *pass < 300) {
      ++*pass;
      const int uploads_before = *uploads;
      const int accepted_before = *accepted_uploads;
      run_pass();
      boot_time += kSyncInterval;
      if (*accepted_uploads == accepted_before) {
        EXPECT_LE(*uploads - uploads_before, 3) << "pass " << *pass;
      }
    }
    if (c.passes_to_empty > 0) EXPECT_EQ(*pass, c.passes_to_empty);

    // Every interval arrives, oldest first; only the screenshots the service fails on, and those
    // of an outage that outlasted the bound, are given up.
    const bool outlasted = *pass > passes_of(kUndecidedUploadBound);
    expect_posted_in_order(server, posts_before, c.queue,
                           [&](std::size_t row) { return !c.queue.failing(row) && !outlasted; });
  }
}

TEST_F(SyncPassTest, ALoneFailingScreenshotWaitsForANewerOneToDecide) {
  const std::vector<std::uint8_t> failing_png = {0xba, 0xd1};
  add_row("a", failing_png);
  add_row("m", {}, "c1", "manual time");
  server.handle("POST", kUpload, [=](const testing::RecordedRequest& request) {
    return carries(request, failing_png) ? FakeReply{500, ""} : uploaded("file-c");
  });
  server.handle("POST", kIntervals, accept_posted_interval);

  // Nothing tells a bad file from an outage of the upload route: nothing counts, and the row
  // without screenshot behind it waits.
  for (int pass = 0; pass < 10; ++pass) run_pass();
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"a", "m"}));
  EXPECT_FALSE(queue->read_batch(1).value().at(0).png.empty());
  EXPECT_EQ(server.count("POST", kIntervals), 0u);

  // A newer block brings a screenshot that the service takes: from then on the failures count.
  add_row("c", {7, 7, 7});
  for (int pass = 1; pass <= 5; ++pass) {
    run_pass();
    EXPECT_EQ(queue->read_batch(1).value().at(0).png.empty(), pass == 5) << "pass " << pass;
  }
  EXPECT_EQ(server.count("POST", kIntervals), 0u);
  run_pass();
  EXPECT_EQ(posted_ids(), (std::vector<std::string>{"a", "m", "c"}));
  // Ten lone tries; then a, c (accepted) and a once more; then a alone in each of four passes.
  EXPECT_EQ(server.count("POST", kUpload), 17u);
  EXPECT_TRUE(queued_ids().empty());
}

TEST_F(SyncPassTest, APostTheServiceFailsOnWhileAnsweringTheRestCountsAgainstItsRow) {
  struct Case {
    const char* outcome;
    FakeReply post;  // the service answers everything else
  };
  const Case cases[] = {
      {"closed after the post was read", FakeReply::none(testing::FakeEnding::Close)},
      {"reset after the post was read", FakeReply::none(testing::FakeEnding::Reset)},
      {"no answer", FakeReply::none(testing::FakeEnding::Ignore)},
      {"503 to that post alone", FakeReply{503, ""}},
      {"500 to that post alone", FakeReply{500, ""}},
      {"429 to that post alone", FakeReply{429, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    start_afresh();
    set_api_client(*state, client_giving_up_soon(server.base_url()));
    add_row("a");
    server.handle("POST", kIntervals, [reply = c.post](const auto&) { return reply; });

    run_pass();

    EXPECT_EQ(status().last_sync_error.rfind("sync: ", 0), 0u) << status().last_sync_error;
    EXPECT_EQ(queued_ids(), std::vector<std::string>{"a"});
    EXPECT_EQ(failures_held_against(*queue, "a"), 1);
  }
}

TEST_F(SyncPassTest, NoOutageCostsARowAnything) {
  enum class Outage { Refused, Unresolved, Unconnectable, Unavailable, Silent };
  const std::string unreached =
      "couldn't reach Tallyfern to sign in — check your internet connection";
  const std::string unavailable =
      "Tallyfern couldn't sign this device in right now (503 Service Unavailable) — retrying";
  struct Case {
    const char* outage;
    Outage kind;
    bool signed_in_before;     // the client still holds a token from before the outage
    std::string sign_in_note;  // after "upload: " or "sync: ", when the sign-in is what failed
    int status = 503;          // the answer to everything, for Outage::Unavailable
  };
  const Case cases[] = {
      {"connection refused", Outage::Refused, false, unreached},
      {"connection refused after signing in", Outage::Refused, true, ""},
      {"name not resolved", Outage::Unresolved, false, unreached},
      {"no connection taken", Outage::Unconnectable, false, unreached},
      {"503 to everything, the sign-in included", Outage::Unavailable, false, unavailable},
      {"503 to everything after signing in", Outage::Unavailable, true, ""},
      {"500 to everything after signing in", Outage::Unavailable, true, "", 500},
      {"429 to everything after signing in", Outage::Unavailable, true, "", 429},
      {"408 to everything after signing in", Outage::Unavailable, true, "", 408},
      {"no answer to anything", Outage::Silent, false, unreached},
      {"no answer to anything after signing in", Outage::Silent, true, ""},
  };
  for (const Case& c : cases) {
    for (const bool with_screenshot : {true, false}) {
      SCOPED_TRACE(std::string(c.outage) + (with_screenshot ? ", upload" : ", post"));
      start_afresh();
      add_row("a",
              with_screenshot ? std::vector<std::uint8_t>{1, 2, 3} : std::vector<std::uint8_t>{});
      // Four failures so far: one more held against the row would give its screenshot up.
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue->bump_attempts("a"));

      auto service = std::make_unique<FakeHttpServer>();
      // Requests after the sign-in open connections of their own.
      FakeReply sign_in{200, R"({"access_token":"acc"})"};
      sign_in.headers.emplace_back("Connection", "close");
      service->reply("POST", kExchange, sign_in);
      const testing::FullListener full;
      std::string base_url = service->base_url();
      if (c.kind == Outage::Unresolved) base_url = "http://tallyfern-sync-test.invalid";
      if (c.kind == Outage::Unconnectable) base_url = full.base_url();
      auto client = client_giving_up_soon(base_url, std::chrono::seconds(1));
      if (c.signed_in_before) {
        ASSERT_TRUE(client->valid_access_token());
      }
      if (c.kind == Outage::Refused) service.reset();
      if (c.kind == Outage::Unavailable || c.kind == Outage::Silent) {
        const FakeReply during = c.kind == Outage::Unavailable
                                     ? FakeReply{c.status, ""}
                                     : FakeReply::none(testing::FakeEnding::Ignore);
        for (const char* target : {kExchange, kUpload, kIntervals}) {
          service->handle("POST", target, [during](const auto&) { return during; });
        }
      }
      set_api_client(*state, client);

      for (int pass = 0; pass < 2; ++pass) run_pass();

      EXPECT_EQ(queued_ids(), std::vector<std::string>{"a"});
      EXPECT_EQ(queue->read_batch(1).value().at(0).png.empty(), !with_screenshot);
      EXPECT_EQ(failures_held_against(*queue, "a"), 4);
      EXPECT_FALSE(status().pairing_expired);
      const std::string step = with_screenshot ? "upload: " : "sync: ";
      const std::string note = status().last_sync_error;
      if (c.sign_in_note.empty()) {
        EXPECT_EQ(note.substr(0, step.size()), step) << note;
      } else {
        EXPECT_EQ(note, step + c.sign_in_note);
      }
    }
  }
}

TEST_F(SyncPassTest, ARevokedDeviceCostsARowNothing) {
  for (const bool with_screenshot : {true, false}) {
    SCOPED_TRACE(with_screenshot ? "upload" : "post");
    start_afresh();
    add_row("a",
            with_screenshot ? std::vector<std::uint8_t>{1, 2, 3} : std::vector<std::uint8_t>{});
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue->bump_attempts("a"));
    // Signed in before the device was revoked on the web: the cached token passes the pass's
    // own check, the service refuses it, and the fresh sign-in is refused too, pass after pass.
    FakeHttpServer service;
    service.reply("POST", kExchange, 200, R"({"access_token":"acc"})");
    auto client = api_client_new(service.base_url(), "dev");
    ASSERT_TRUE(client->valid_access_token());
    service.handle("POST", kExchange, [](const auto&) {
      return FakeReply{401, R"({"error":"device_revoked"})"};
    });
    for (const char* target : {kUpload, kIntervals}) {
      service.handle("POST", target, [](const auto&) { return FakeReply{401, ""}; });
    }
    set_api_client(*state, client);

    for (int pass = 0; pass < 6; ++pass) run_pass();

    EXPECT_EQ(queued_ids(), std::vector<std::string>{"a"});
    EXPECT_EQ(queue->read_batch(1).value().at(0).png.empty(), !with_screenshot);
    EXPECT_EQ(failures_held_against(*queue, "a"), 4);
  }
}

TEST_F(SyncPassTest, OneIntervalTheServiceKeepsFailingOnHoldsUpTheRowsBehindItFiveTimesAtMost) {
  const std::string failing = "sync: the server refused this (500 Internal Server Error)";
  for (const char* id : {"a", "b", "c"}) add_row(id);
  server.handle("POST", kIntervals, [](const testing::RecordedRequest& request) {
    const json body = json::parse(request.body);
    if (body["intervals"][0]["client_interval_id"] == "a") return FakeReply{500, ""};
    return accept_posted_interval(request);
  });

  for (int pass = 1; pass <= 4; ++pass) {
    run_pass();
    EXPECT_EQ(status().last_sync_error, failing);
  }
  EXPECT_EQ(posted_ids(), std::vector<std::string>(4, "a"));

  // The fifth failure: the rows behind it go, and it stays queued. The note still says what
  // keeps failing, not that the later rows went.
  run_pass();
  EXPECT_EQ(posted_ids(), (std::vector<std::string>{"a", "a", "a", "a", "a", "b", "c"}));
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(status().last_sync_error, failing);
  EXPECT_FALSE(status().last_synced_at.empty());

  // It is tried again at every pass, and a newer block no longer waits for it.
  add_row("d");
  run_pass();
  run_pass();
  EXPECT_EQ(posted_ids(),
            (std::vector<std::string>{"a", "a", "a", "a", "a", "b", "c", "a", "d", "a"}));
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(status().last_sync_error, failing);
}

TEST_F(SyncPassTest, AnOutageLetsNoIntervalPassAnother) {
  for (const std::int64_t failed_before : {0, 7}) {
    SCOPED_TRACE(failed_before);
    start_afresh();
    for (const char* id : {"a", "b", "c"}) add_row(id);
    for (std::int64_t i = 0; i < failed_before; ++i) ASSERT_TRUE(queue->bump_attempts("a"));
    // 503 to everything, sign-in included, after the client signed in.
    FakeHttpServer service;
    service.reply("POST", kExchange, 200, R"({"access_token":"acc"})");
    auto client = api_client_new(service.base_url(), "dev");
    ASSERT_TRUE(client->valid_access_token());
    for (const char* target : {kExchange, kIntervals}) {
      service.handle("POST", target, [](const auto&) { return FakeReply{503, ""}; });
    }
    set_api_client(*state, client);

    for (int pass = 0; pass < 8; ++pass) run_pass();

    EXPECT_EQ(service.count("POST", kIntervals), 8u);
    for (const auto& request : service.requests_to("POST", kIntervals)) {
      EXPECT_EQ(json::parse(request.body)["intervals"][0]["client_interval_id"], "a");
    }
    EXPECT_EQ(queued_ids(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(failures_held_against(*queue, "a"), failed_before);
    EXPECT_EQ(status().last_sync_error, "sync: the server refused this (503 Service Unavailable)");
  }
}

TEST_F(SyncPassTest, ADeviceRevokedWhileItsTokenIsCachedShowsTheSignedOutBanner) {
  const std::string signed_out =
      "this device is no longer signed in — the pairing expired or was revoked. Sign in again to "
      "keep tracking; your recorded time is saved and will sync.";
  struct Case {
    const char* refused;
    bool with_screenshot;
    int answer;  // to the upload or post sent with the cached token
  };
  const Case cases[] = {
      {"the sign-in after a 401 to the upload", true, 401},
      {"the sign-in after a 401 to the post", false, 401},
      {"the sign-in that checks a 503 to the post", false, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    start_afresh();
    add_row("a",
            c.with_screenshot ? std::vector<std::uint8_t>{1, 2, 3} : std::vector<std::uint8_t>{});
    add_row("b",
            c.with_screenshot ? std::vector<std::uint8_t>{4, 5, 6} : std::vector<std::uint8_t>{});
    FakeHttpServer service;
    service.reply("POST", kExchange, 200,
                  R"({"access_token":"acc","device_expires_at":"2030-06-01T00:00:00Z"})");
    auto client = api_client_new(service.base_url(), "dev");
    ASSERT_TRUE(client->valid_access_token());
    // Revoked on the web: the cached token still passes the pass's own check.
    service.handle("POST", kExchange, [](const auto&) {
      return FakeReply{401, R"({"error":"device_revoked"})"};
    });
    for (const char* target : {kUpload, kIntervals}) {
      service.handle("POST", target, [answer = c.answer](const auto&) {
        return FakeReply{answer, ""};
      });
    }
    set_api_client(*state, client);
    const std::size_t requests_before = service.requests().size();

    run_pass();

    EXPECT_TRUE(status().pairing_expired);
    EXPECT_EQ(status().pairing_expires_at, "2030-06-01T00:00:00Z");
    EXPECT_EQ(status().last_sync_error, signed_out);
    // The pass ended there: one request for "a", one refused sign-in, nothing for "b".
    EXPECT_EQ(service.requests().size() - requests_before, 2u);

    // The next pass stops at its own check, and the banner stays.
    run_pass();
    EXPECT_TRUE(status().pairing_expired);
    EXPECT_EQ(status().last_sync_error, signed_out);
    EXPECT_EQ(service.requests().size() - requests_before, 3u);
    EXPECT_EQ(service.requests().back().target, kExchange);
    EXPECT_EQ(queued_ids(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(failures_held_against(*queue, "a"), 0);
  }
}

TEST_F(SyncPassTest, ARowDeletedWhileTheTokenForItsRequestIsFetchedIsNotSent) {
  struct Case {
    const char* when;
    bool with_screenshot;     // the first request for "a" is its upload, else its post
    std::int64_t expires_in;  // 60: every request exchanges the token first
    bool first_answer_401;    // that first request is answered 401 and sent again
    std::size_t uploads;      // of "a"
    std::vector<std::string> posted;
  };
  const Case cases[] = {
      {"a token exchanged before the upload", true, 60, false, 0, {"b"}},
      {"a token exchanged before the post", false, 60, false, 0, {"b"}},
      {"a fresh token after a 401 to the upload", true, 3600, true, 1, {"b"}},
      {"a fresh token after a 401 to the post", false, 3600, true, 0, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    start_afresh();
    set_api_client(*state, api_client_new(server.base_url(), "dev"));
    add_row("a",
            c.with_screenshot ? std::vector<std::uint8_t>{1, 2, 3} : std::vector<std::uint8_t>{});
    add_row("b");
    // The user deletes "a" during the second exchange; the first is the pass's sign-in check.
    auto exchanges = std::make_shared<std::atomic<int>>(0);
    server.handle("POST", kExchange, [this, exchanges, expires_in = c.expires_in](const auto&) {
      const int exchange = ++*exchanges;
      if (exchange == 2) {
        EXPECT_TRUE(queue->delete_pending_row("a"));
      }
      const json grant = {{"access_token", "acc-" + std::to_string(exchange)},
                          {"expires_in", expires_in}};
      return FakeReply{200, grant.dump()};
    });
    auto refuse_next = std::make_shared<std::atomic<bool>>(c.first_answer_401);
    server.handle("POST", kUpload, [refuse_next](const auto&) {
      return refuse_next->exchange(false) ? FakeReply{401, "{}"} : uploaded("file-a");
    });
    server.handle("POST", kIntervals, [refuse_next](const testing::RecordedRequest& request) {
      return refuse_next->exchange(false) ? FakeReply{401, "{}"} : accept_posted_interval(request);
    });
    const std::size_t uploads_before = server.count("POST", kUpload);
    const std::vector<std::string> posted_before = posted_ids();

    run_pass();

    EXPECT_EQ(server.count("POST", kUpload) - uploads_before, c.uploads);
    const std::vector<std::string> posted = posted_ids();
    EXPECT_EQ(std::vector<std::string>(posted.begin() + posted_before.size(), posted.end()),
              c.posted);
    EXPECT_TRUE(queued_ids().empty());
    EXPECT_EQ(status().last_sync_error, "");
  }
}

// A client that signed in while the service could be reached, and whose network has gone since.
std::shared_ptr<ApiClient> signed_in_then_offline() {
  FakeHttpServer service;
  service.reply("POST", kExchange, 200, R"({"access_token":"acc"})");
  auto client = api_client_new(service.base_url(), "dev");
  EXPECT_TRUE(client->valid_access_token());
  return client;
}

TEST_F(SyncPassTest, NoOutageCostsAScreenshotButFiveRefusalsStillDo) {
  add_row("a", {1, 2, 3});
  // The upload itself cannot connect, pass after pass.
  set_api_client(*state, signed_in_then_offline());
  for (int pass = 0; pass < 12; ++pass) {
    run_pass();
    EXPECT_EQ(status().last_sync_error.rfind("upload: error sending request for url (", 0), 0u);
  }
  // Without a name service the sign-in fails first.
  set_api_client(*state, api_client_new("http://tallyfern-sync-test.invalid", "dev"));
  for (int pass = 0; pass < 6; ++pass) run_pass();
  EXPECT_FALSE(queue->read_batch(1).value().at(0).png.empty());

  // Back online, the service refuses the screenshot: the fifth refusal gives it up.
  set_api_client(*state, api_client_new(server.base_url(), "dev"));
  server.reply("POST", kUpload, 413, "");
  for (int pass = 1; pass <= 5; ++pass) {
    run_pass();
    EXPECT_EQ(queue->read_batch(1).value().at(0).png.empty(), pass == 5) << pass;
  }
  EXPECT_EQ(server.count("POST", kUpload), 5u);
  EXPECT_EQ(server.count("POST", kIntervals), 0u);
}

TEST_F(SyncPassTest, AFailedPostCountsAgainstItsRowOnlyWhenTheServiceAnswered) {
  add_row("a");
  set_api_client(*state, signed_in_then_offline());
  for (int pass = 0; pass < 3; ++pass) {
    run_pass();
    EXPECT_EQ(status().last_sync_error.rfind("sync: error sending request for url (", 0), 0u);
  }
  set_api_client(*state, api_client_new(server.base_url(), "dev"));
  server.reply("POST", kIntervals, 503, "");
  run_pass();
  EXPECT_EQ(status().last_sync_error, "sync: the server refused this (503 Service Unavailable)");
  // The one refusal counted, and the next failure is the second.
  EXPECT_EQ(queue->bump_attempts("a").value_or(-1), 2);
}

TEST_F(SyncPassTest, AnUploadWithoutReferenceStopsThePassBeforeLaterRows) {
  add_row("a", {1});
  add_row("b");
  server.reply("POST", kUpload, 200, R"({"files":[]})");
  run_pass();
  EXPECT_EQ(server.count("POST", kIntervals), 0u);
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(status().last_sync_error, "upload: no file ref in upload response");
}

TEST_F(SyncPassTest, AnUploadedScreenshotIsKeptWhenThePostFails) {
  add_row("a", {7, 7, 7});
  server.reply("POST", kUpload, 200, R"({"file_id":"f-1"})");
  server.reply("POST", kIntervals, 503, "");
  run_pass();
  const PendingInterval row = queue->read_batch(1).value().at(0);
  EXPECT_EQ(row.screenshot_ref, "f-1");
  EXPECT_TRUE(row.png.empty());

  server.reply("POST", kIntervals, 201, accepted("a"));
  run_pass();
  EXPECT_EQ(server.count("POST", kUpload), 1u);
  EXPECT_EQ(
      json::parse(
          server.requests_to("POST", kIntervals).back().body)["intervals"][0]["screenshot_file_id"],
      "f-1");
}

TEST_F(SyncPassTest, ExpiredPairingMarksTheStatusAndSendsNothing) {
  add_row("a", {1});
  // The first pass's exchanges (its check and its upload's) succeed and report the device
  // expiry; the token is short-lived, so the next pass has to exchange again and is refused.
  server.clear("POST", kExchange);
  const std::string grant =
      R"({"access_token":"acc","expires_in":60,"device_expires_at":"2030-06-01T00:00:00Z"})";
  server.reply("POST", kExchange, 200, grant);
  server.reply("POST", kExchange, 200, grant);
  server.reply("POST", kExchange, 401, R"({"error":"device_revoked"})");
  server.reply("POST", kUpload, 503, "");
  run_pass();
  ASSERT_FALSE(status().pairing_expired);

  const std::size_t requests_before = server.requests().size();
  run_pass();
  EXPECT_TRUE(status().pairing_expired);
  EXPECT_EQ(status().pairing_expires_at, "2030-06-01T00:00:00Z");
  EXPECT_EQ(status().last_sync_error,
            "this device is no longer signed in — the pairing expired or was revoked. Sign in "
            "again to keep tracking; your recorded time is saved and will sync.");
  EXPECT_EQ(server.requests().size(), requests_before + 1);  // the exchange alone
  EXPECT_EQ(queued_ids(), std::vector<std::string>{"a"});

  // Signed in again: the flag clears and the row goes.
  server.handle("POST", kExchange, [](const auto&) {
    return FakeReply{200, R"({"access_token":"new"})"};
  });
  server.clear("POST", kUpload);
  server.reply("POST", kUpload, 200, R"({"id":"f"})");
  server.reply("POST", kIntervals, 201, accepted("a"));
  run_pass();
  EXPECT_FALSE(status().pairing_expired);
  EXPECT_TRUE(queued_ids().empty());
}

TEST_F(SyncPassTest, AnUnreachableServiceLosesNothing) {
  add_row("a", {1, 2});
  add_row("b");
  std::string closed;
  {
    FakeHttpServer gone;
    closed = gone.base_url();
  }
  set_api_client(*state, api_client_new(closed, "dev"));
  run_pass();
  EXPECT_EQ(queued_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(status().last_sync_error,
            "upload: couldn't reach Tallyfern to sign in — check your internet connection");
  EXPECT_FALSE(status().pairing_expired);
  EXPECT_FALSE(queue->read_batch(1).value().at(0).png.empty());
}

TEST_F(SyncPassTest, AtMostTwentyRowsPerPass) {
  for (int i = 0; i < 25; ++i) add_row("r" + std::to_string(100 + i));
  server.handle("POST", kIntervals, [](const testing::RecordedRequest& request) {
    const json body = json::parse(request.body);
    return FakeReply{201, accepted(body["intervals"][0]["client_interval_id"])};
  });
  run_pass();
  EXPECT_EQ(server.count("POST", kIntervals), 20u);
  EXPECT_EQ(queued_ids().size(), 5u);
  EXPECT_EQ(queued_ids().front(), "r120");
}

TEST_F(SyncPassTest, TextThatIsNotUtf8IsPostedWithReplacementCharacters) {
  // A queue file written by another tool or damaged on disk: the memo's bytes are not UTF-8.
  add_row("a", {}, "c1", "caf\xC3 fix \xFF\xFE");
  server.reply("POST", kIntervals, 201, accepted("a"));

  run_pass();

  const auto posts = server.requests_to("POST", kIntervals);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body)["intervals"][0]["memo"], "caf\uFFFD fix \uFFFD\uFFFD");
  EXPECT_TRUE(queued_ids().empty());
  EXPECT_EQ(status().last_sync_error, "");
}

TEST(SyncLoop, WaitsTwentySecondsOrForTheNotifierBeforeEachPass) {
  FakeHttpServer server;
  server.reply("POST", kExchange, 200, R"({"access_token":"acc"})");
  auto state = std::make_shared<AppState>("/nonexistent", Settings::defaults(),
                                          open_queue(":memory:").value());
  set_api_client(*state, api_client_new(server.base_url(), "dev"));
  state->tracker_status.update([](TrackerStatus& s) { s.last_sync_error = "note"; });

  std::vector<std::chrono::seconds> waits;
  std::vector<std::string> notes_seen;
  sync_loop(state, [&](Notifier& wake, std::chrono::seconds timeout) {
    EXPECT_EQ(&wake, &state->sync_notify);
    waits.push_back(timeout);
    notes_seen.push_back(state->tracker_status.get().last_sync_error);
    return waits.size() <= 2;
  });
  EXPECT_EQ(waits, std::vector<std::chrono::seconds>(3, std::chrono::seconds(20)));
  // The first wait comes before any pass.
  EXPECT_EQ(notes_seen, (std::vector<std::string>{"note", "", ""}));
  EXPECT_EQ(server.count("POST", kExchange), 1u);
}

// The loop with the real wait, against the same fake service.
using SyncLoopTest = SyncPassTest;

TEST_F(SyncLoopTest, ANotificationEndsTheRealWaitAndOneDuringAPassEndsTheNext) {
  // The service's answer arrives while the pass runs; the realtime task may wake the loop then.
  server.handle("POST", kIntervals, [&](const testing::RecordedRequest&) {
    state->sync_notify.notify();
    return FakeReply{201, accepted("a")};
  });
  add_row("a");

  std::promise<void> first_wait_began;
  std::vector<std::chrono::seconds> timeouts;
  std::thread loop([&] {
    sync_loop(state, [&](Notifier& wake, std::chrono::seconds timeout) {
      timeouts.push_back(timeout);
      if (timeouts.size() == 3) return false;
      if (timeouts.size() == 1) first_wait_began.set_value();
      // The real wait, with the loop's own 20 seconds.
      const bool go_on = wait_for_sync_wake(wake, timeout);
      // A pass over an empty queue clears the note: set one to see the next pass run.
      state->tracker_status.update([](TrackerStatus& s) { s.last_sync_error = "before pass"; });
      return go_on;
    });
  });
  first_wait_began.get_future().wait();
  state->sync_notify.notify();
  loop.join();

  EXPECT_EQ(timeouts, std::vector<std::chrono::seconds>(3, kSyncInterval));
  EXPECT_EQ(server.count("POST", kIntervals), 1u);
  EXPECT_TRUE(queued_ids().empty());
  EXPECT_EQ(status().last_sync_error, "") << "the second pass ran";
  // Each notification ended a wait and was used up by it. A wait that let one pass by would
  // have run out its timer and left the notification behind.
  EXPECT_FALSE(state->sync_notify.try_take());
}

TEST_F(SyncLoopTest, APassThatThrowsIsNotedAndTheNextPassStillRuns) {
  server.reply("POST", kIntervals, 201, accepted("a"));
  add_row("a");

  int passes = 0;
  std::vector<std::string> notes_seen;
  sync_loop(
      state,
      [&](Notifier&, std::chrono::seconds) {
        notes_seen.push_back(status().last_sync_error);
        return passes < 2;
      },
      [&](AppState& pass_state, FailingUploads& failing_uploads) {
        if (++passes == 1) throw std::runtime_error("statement cache corrupted");
        sync_pass(pass_state, failing_uploads);
      });

  EXPECT_EQ(notes_seen, (std::vector<std::string>{"", "sync: statement cache corrupted", ""}));
  EXPECT_EQ(server.count("POST", kIntervals), 1u);
  EXPECT_TRUE(queued_ids().empty());
}

}  // namespace
}  // namespace tallyfern
