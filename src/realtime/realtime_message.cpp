#include "realtime/realtime_message.h"

#include <string>

namespace tallyfern {
namespace {

using nlohmann::json;

// Service events are a few levels deep. Anything far deeper is refused before it is kept, so
// that writing it out again (which recurses) cannot exhaust a thread's stack.
constexpr int kMaxNesting = 100;

// The message as a JSON value, or a discarded value when it is not JSON or nests too deeply.
json parse_message(std::string_view text) {
  bool too_deep = false;
  const json::parser_callback_t limit_depth = [&](int depth, json::parse_event_t event, json&) {
    const bool opens =
        event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
    if (opens && depth >= kMaxNesting) too_deep = true;
    return !too_deep;
  };
  json value = json::parse(text, limit_depth, /*allow_exceptions=*/false);
  return too_deep ? json(json::value_t::discarded) : value;
}

// The contract an event names, or empty when `ids.contract_id` is missing or not a string.
std::string contract_id_of(const json& event) {
  const auto ids = event.find("ids");
  if (ids == event.end() || !ids->is_object()) return {};
  const auto id = ids->find("contract_id");
  if (id == ids->end() || !id->is_string()) return {};
  return id->get<std::string>();
}

std::string action_of(const json& event) {
  const auto action = event.find("action");
  return action != event.end() && action->is_string() ? action->get<std::string>() : std::string();
}

// `data.key` when `data` is an object holding it, else null.
const json* data_value(const json& event, const char* key) {
  const auto data = event.find("data");
  if (data == event.end() || !data->is_object()) return nullptr;
  const auto value = data->find(key);
  return value == data->end() ? nullptr : &*value;
}

void apply_to_state(AppState& state, const json& event) {
  const std::string contract_id = contract_id_of(event);
  if (contract_id.empty()) return;
  const std::string action = action_of(event);

  if (action == "hourly_card_changed") {
    const json* card = data_value(event, "card_on_file");
    if (card == nullptr || !card->is_boolean()) return;
    const bool on_file = card->get<bool>();
    state.card_on_file_by_contract.update([&](auto& map) { map[contract_id] = on_file; });
    // Signalled after the map's lock is released: queued intervals of this contract can go now.
    if (on_file) state.sync_notify.notify();
  } else if (action == "hourly_manual_track_changed") {
    const json* allowed = data_value(event, "is_manual_track");
    if (allowed == nullptr || !allowed->is_boolean()) return;
    const bool value = allowed->get<bool>();
    state.manual_track_by_contract.update([&](auto& map) { map[contract_id] = value; });
  } else if (action == "hourly_manual_track_decided") {
    const json* status = data_value(event, "status");
    if (status == nullptr || !status->is_string() || status->get<std::string>() != "approved") {
      return;
    }
    state.manual_track_by_contract.update([&](auto& map) { map[contract_id] = true; });
  }
}

}  // namespace

void emit_rt_event(AppHandle& app, const json& payload) {
  app.emit(kRealtimeEventName, payload);
}

void handle_realtime_message(AppHandle& app, AppState& state, std::string_view text) {
  const json event = parse_message(text);
  if (event.is_discarded() || !event.is_object()) return;
  const auto type = event.find("type");
  if (type == event.end() || !type->is_string() || type->get<std::string>() != "event") return;

  apply_to_state(state, event);
  emit_rt_event(app, event);
}

}  // namespace tallyfern
