#include "commands/queue_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include "common/json_text.h"
#include "common/text.h"
#include "common/uuid.h"
#include "tracker/tracking_session.h"

namespace tallyfern {

namespace {

constexpr const char* kNotPaired = "not paired";
constexpr const char* kReasonRequired = "a reason is required for manual time";
constexpr const char* kTrackedOnly =
    "this engagement bills tracked time only — ask the buyer to allow manual time entry on the "
    "contract page";
constexpr const char* kIdleTrackedOnly =
    "this engagement bills tracked time only — idle time can't be kept. Ask the buyer to allow "
    "manual time entry on the contract page.";

constexpr std::int64_t kRecentScreenshotLimit = 6;
constexpr std::int64_t kMinManualMinutes = 1;
constexpr std::int64_t kMaxManualMinutes = 24 * 60;

void clear_idle_pending(AppState& state) {
  state.tracker_status.update([](TrackerStatus& record) { record.idle_pending_secs = 0; });
}

// The text a kept answer holds for the row `key`, if it shows that row.
std::optional<std::string_view> kept_element_text(
    const std::optional<AppState::KeptScreenshots>& kept, const RecentScreenshotKey& key) {
  if (!kept) return std::nullopt;
  for (const AppState::KeptScreenshots::Row& row : kept->rows) {
    if (row.key == key) return std::string_view(*kept->json_text).substr(row.offset, row.length);
  }
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<const std::string>> recent_screenshots_json_text(AppState& state) {
  // The stamp is taken before the read: should the queue change in between, the next call sees
  // another stamp and reads again, so a kept answer is never older than its stamp says.
  auto stamp = state.queue->change_stamp();
  if (!stamp) return fail(stamp.error().message());
  std::optional<AppState::KeptScreenshots> kept = state.kept_screenshots.get();
  if (kept && kept->stamp == *stamp) return kept->json_text;
  if (kept) {
    // Most changes leave the shown rows alone (an upload attempt counted, a block without a
    // screenshot queued). Their keys tell so without reading six screenshots again.
    auto keys = state.queue->recent_screenshot_keys(kRecentScreenshotLimit);
    if (!keys) return fail(keys.error().message());
    if (std::ranges::equal(*keys, kept->rows, {}, {}, &AppState::KeptScreenshots::Row::key)) {
      kept->stamp = *stamp;
      state.kept_screenshots.set(*kept);
      return kept->json_text;
    }
  }

  auto shots = state.queue->recent_screenshots(kRecentScreenshotLimit);
  if (!shots) return fail(shots.error().message());
  // A new block's screenshot usually joins five that are still shown: those keep the text
  // they were written as, and only the new rows are written out.
  AppState::KeptScreenshots next{.stamp = *stamp};
  std::string text = "[";
  for (const RecentScreenshot& shot : *shots) {
    if (!next.rows.empty()) text.push_back(',');
    RecentScreenshotKey key = key_of(shot);
    const std::size_t offset = text.size();
    if (const std::optional<std::string_view> written = kept_element_text(kept, key)) {
      text.append(*written);
    } else {
      text.append(compact_json_text(recent_screenshot_to_json(shot)));
    }
    next.rows.push_back({.key = std::move(key), .offset = offset, .length = text.size() - offset});
  }
  text.push_back(']');
  next.json_text = std::make_shared<const std::string>(std::move(text));
  state.kept_screenshots.set(next);
  return next.json_text;
}

Reply delete_pending(AppState& state, const DeletePendingArguments& args) {
  if (auto deleted = state.queue->delete_pending_row(args.client_id); !deleted) {
    return fail(deleted.error().message());
  }
  return null_reply();
}

Reply add_manual_time(AppState& state, const ManualTimeArguments& args, SystemTime now) {
  if (!current_api_client(state)) return fail(kNotPaired);
  const std::string memo = trim_unicode_whitespace(args.memo);
  if (memo.empty()) return fail(kReasonRequired);
  if (!manual_time_allowed(state, args.contract_id)) return fail(kTrackedOnly);

  const PendingInterval interval = manual_interval(args.contract_id, args.minutes, memo, now);
  if (auto queued = state.queue->enqueue_interval(interval); !queued) {
    return fail(queued.error().message());
  }
  return null_reply();
}

Reply keep_idle_time(AppState& state) {
  if (std::optional<PendingIdle> idle = state.pending_idle.exchange(std::nullopt)) {
    if (!manual_time_allowed(state, idle->contract_id)) {
      clear_idle_pending(state);
      return fail(kIdleTrackedOnly);
    }
    if (auto queued = state.queue->enqueue_interval(kept_idle_interval(*idle)); !queued) {
      // Put the stretch back, so the user's next "keep" can still save it instead of being
      // told it succeeded while nothing is left to queue.
      state.pending_idle.update([&](std::optional<PendingIdle>& pending) {
        if (!pending) pending = std::move(idle);
      });
      return fail(queued.error().message());
    }
  }
  clear_idle_pending(state);
  return null_reply();
}

Reply discard_idle_time(AppState& state) {
  std::optional<PendingIdle> dropped = state.pending_idle.exchange(std::nullopt);
  clear_idle_pending(state);
  return null_reply();
}

PendingInterval manual_interval(const std::string& contract_id, std::int64_t minutes,
                                const std::string& memo, SystemTime now) {
  const std::int64_t clamped = std::clamp(minutes, kMinManualMinutes, kMaxManualMinutes);
  const SystemTime start = now - std::chrono::minutes(clamped);
  return PendingInterval{
      .client_id = new_uuid_v4(),
      .contract_id = contract_id,
      .started_at = rfc3339_utc(start),
      .ended_at = rfc3339_utc(now),
      .worked_on = worked_on(start),
      .minutes = clamped,
      .memo = memo,
      .activity_pct = 0,
      .keystrokes = 0,
      .mouse_clicks = 0,
      .png = {},
      .screenshot_ref = std::nullopt,
      .source = kSourceManual,
  };
}

PendingInterval kept_idle_interval(const PendingIdle& idle) {
  const std::string memo = trim_unicode_whitespace(idle.memo);
  return PendingInterval{
      .client_id = new_uuid_v4(),
      .contract_id = idle.contract_id,
      .started_at = idle.started_at,
      .ended_at = idle.ended_at,
      .worked_on = idle.worked_on,
      .minutes = idle.minutes,
      .memo =
          memo.empty() ? std::string("Idle time (kept)") : fmt::format("{} — idle time kept", memo),
      .activity_pct = 0,
      .keystrokes = 0,
      .mouse_clicks = 0,
      .png = {},
      .screenshot_ref = std::nullopt,
      .source = kSourceManual,
  };
}

nlohmann::ordered_json recent_screenshot_to_json(const RecentScreenshot& shot) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["client_id"] = shot.client_id;
  reply["started_at"] = shot.started_at;
  reply["activity_pct"] = shot.activity_pct;
  reply["data_url"] = shot.data_url;
  return reply;
}

}  // namespace tallyfern
