#include "commands/queue_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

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

  // The queue reads only the screenshots the kept answer does not show already.
  std::vector<RecentScreenshotKey> held;
  if (kept) {
    for (const AppState::KeptScreenshots::Row& row : kept->rows) held.push_back(row.key);
  }
  auto rows = state.queue->recent_screenshots_besides(kRecentScreenshotLimit, held);
  if (!rows) return fail(rows.error());

  // Most changes leave the shown rows alone (an upload attempt counted, a block without a
  // screenshot queued): every row comes back held, in the kept order, and the kept text stays.
  const auto is_held_as = [](const Queue::RecentRow& row, const RecentScreenshotKey& key) {
    const auto* named = std::get_if<RecentScreenshotKey>(&row);
    return named != nullptr && *named == key;
  };
  if (kept && std::ranges::equal(*rows, held, is_held_as)) {
    kept->stamp = *stamp;
    state.kept_screenshots.set(*kept);
    return kept->json_text;
  }

  // A new block's screenshot usually joins five that are still shown: their elements are copied
  // from the kept text, and only the rows read now are written.
  std::vector<RecentScreenshotKey> keys;
  std::vector<std::string> written;
  written.reserve(rows->size());  // no reallocation, so the views below stay valid
  std::vector<std::string_view> elements;
  for (Queue::RecentRow& row : *rows) {
    if (const auto* shot = std::get_if<RecentScreenshot>(&row)) {
      keys.push_back(key_of(*shot));
      elements.emplace_back(
          written.emplace_back(compact_json_text(recent_screenshot_to_json(*shot))));
    } else {
      keys.push_back(std::get<RecentScreenshotKey>(std::move(row)));
      elements.push_back(*kept_element_text(kept, keys.back()));
    }
  }

  // The text is reserved whole: a list of screenshots runs to megabytes, and each time a growing
  // string moves, it is copied again into pages the system must hand out anew.
  std::size_t length = 2 + elements.size();
  for (const std::string_view element : elements) length += element.size();
  std::string text;
  text.reserve(length);
  text.push_back('[');
  AppState::KeptScreenshots next{.stamp = *stamp};
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) text.push_back(',');
    const std::size_t offset = text.size();
    text.append(elements[i]);
    next.rows.push_back(
        {.key = std::move(keys[i]), .offset = offset, .length = elements[i].size()});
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
  // The page confirms the minutes kept, which the clamp may have changed from those it sent.
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["minutes"] = interval.minutes;
  return reply;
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
