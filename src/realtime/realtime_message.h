#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/app_handle.h"
#include "main/app_state.h"

namespace tallyfern {

// The shell event that carries service events to the page.
inline constexpr const char* kRealtimeEventName = "rt-event";

// Pushes `payload` to the page as an "rt-event". The shell serialises it as JSON itself, so no
// text of the service ever becomes script source.
void emit_rt_event(AppHandle& app, const nlohmann::json& payload);

// Applies one text message of the realtime socket: an object whose `type` is "event" updates
// the per-contract card and manual-time maps where its action says so (waking the sync loop
// when a card is now on file) and is forwarded to the page whole; anything else is dropped.
void handle_realtime_message(AppHandle& app, AppState& state, std::string_view text);

}  // namespace tallyfern
