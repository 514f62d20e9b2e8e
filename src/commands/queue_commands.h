#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/command_arguments.h"
#include "commands/command_reply.h"
#include "common/time_text.h"
#include "main/app_state.h"

namespace tallyfern {

// The queue's views and edits: recent screenshots, deleting a queued interval, manual time and
// the user's answer to an idle stop.

// The six most recently queued screenshots, newest first, as compact JSON text; the text is
// kept in the state and handed out again until the shown rows change.
Result<std::shared_ptr<const std::string>> recent_screenshots_json_text(AppState& state);

Reply delete_pending(AppState& state, const DeletePendingArguments& args);

// Queues `minutes` (clamped to 1 … 1440) of manual time ending `now`; replies
// {"minutes": the minutes queued}.
Reply add_manual_time(AppState& state, const ManualTimeArguments& args, SystemTime now);

// Turns the stored idle stretch into a manual interval, when the contract allows manual time.
Reply keep_idle_time(AppState& state);

Reply discard_idle_time(AppState& state);

// The manual interval of `minutes` (clamped to 1 … 1440) ending at `now`; `memo` is used as
// given (the command trims it first).
PendingInterval manual_interval(const std::string& contract_id, std::int64_t minutes,
                                const std::string& memo, SystemTime now);

// The manual interval that keeps an idle stretch, with its memo marked as kept idle time.
PendingInterval kept_idle_interval(const PendingIdle& idle);

nlohmann::ordered_json recent_screenshot_to_json(const RecentScreenshot& shot);

}  // namespace tallyfern
