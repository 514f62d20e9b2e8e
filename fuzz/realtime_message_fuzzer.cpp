// One text message of the realtime socket, as the service (or anyone between) might send it.
// Besides not crashing: a message is forwarded exactly when it is a JSON object whose `type` is
// "event", the forwarded payload can be written out for the page, the maps only ever gain
// entries under a non-empty contract id, and only the three known actions change them.

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/app_handle.h"
#include "fuzz_check.h"
#include "main/app_state.h"
#include "realtime/realtime_message.h"

namespace {

using nlohmann::json;

// Records what the page would receive.
class RecordingApp final : public tallyfern::AppHandle {
 public:
  std::optional<std::filesystem::path> app_data_dir() const override { return std::nullopt; }
  void manage_state(std::shared_ptr<tallyfern::AppState>) override {}
  void emit(const std::string& event, const json& payload) override {
    events.emplace_back(event, payload);
  }
  void restart() override {}

  std::vector<std::pair<std::string, json>> events;
};

bool is_event_object(std::string_view text) {
  const json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return false;
  const auto type = value.find("type");
  return type != value.end() && type->is_string() && type->get<std::string>() == "event";
}

bool is_known_action(const json& payload) {
  const auto action = payload.find("action");
  if (action == payload.end() || !action->is_string()) return false;
  const auto& name = action->get_ref<const std::string&>();
  return name == "hourly_card_changed" || name == "hourly_manual_track_changed" ||
         name == "hourly_manual_track_decided";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tallyfern::fuzz::as_text(data, size);
  RecordingApp app;
  tallyfern::AppState state({}, tallyfern::Settings::defaults(), nullptr);

  tallyfern::handle_realtime_message(app, state, text);

  const auto cards = state.card_on_file_by_contract.get();
  const auto manual = state.manual_track_by_contract.get();
  FUZZ_CHECK(cards.size() + manual.size() <= 1);
  for (const auto& [contract_id, on_file] : cards) FUZZ_CHECK(!contract_id.empty());
  for (const auto& [contract_id, allowed] : manual) {
    FUZZ_CHECK(!contract_id.empty());
    FUZZ_CHECK(allowed.has_value());
  }

  if (app.events.empty()) {
    // Messages nested too deeply are refused as a whole, so a dropped message may still be an
    // event object; but nothing dropped may have changed the state.
    FUZZ_CHECK(cards.empty() && manual.empty());
    return 0;
  }
  FUZZ_CHECK(app.events.size() == 1);
  FUZZ_CHECK(is_event_object(text));
  const auto& [name, payload] = app.events.front();
  FUZZ_CHECK(name == tallyfern::kRealtimeEventName);
  if (!cards.empty() || !manual.empty()) FUZZ_CHECK(is_known_action(payload));

  // The shell writes the payload into the page; the service's text must survive the round trip.
  const std::string written = payload.dump();
  FUZZ_CHECK(json::parse(written) == payload);
  return 0;
}
