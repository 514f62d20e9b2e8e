#include "commands/session_commands.h"

#include "main/device_token.h"
#include "tracker/tracking_session.h"
#include "tracker/tracking_task.h"

namespace tallyfern {

namespace {

constexpr const char* kNotPaired = "not paired";
constexpr const char* kNoPaymentMethod =
    "the buyer hasn't added a payment method yet — tracked time couldn't be billed, so tracking "
    "is off until they do";

// False only when the contract is known to have no payment method; a contract never listed has
// no entry and may be tracked.
bool card_on_file_or_unknown(const AppState& state, const std::string& contract_id) {
  return state.card_on_file_by_contract.read([&](const std::map<std::string, bool>& cards) {
    const auto entry = cards.find(contract_id);
    return entry == cards.end() || entry->second;
  });
}

}  // namespace

Reply is_paired(const AppState& state) {
  return nlohmann::ordered_json(read_device_token(state.data_dir).has_value());
}

Reply sign_out(AppState& state) {
  signal_stop(state);
  set_api_client(state, nullptr);
  if (auto removed = remove_device_token(state.data_dir); !removed) {
    return fail(removed.error().message());
  }
  return null_reply();
}

Reply start_tracking(const std::shared_ptr<AppState>& state, const StartTrackingArguments& args) {
  if (!current_api_client(*state)) return fail(kNotPaired);
  if (!card_on_file_or_unknown(*state, args.contract_id)) return fail(kNoPaymentMethod);

  signal_stop(*state);
  const std::uint64_t session = begin_session(*state, args.contract_id);

  auto stop = std::make_shared<StopFlag>();
  std::shared_ptr<WakeSignal> task =
      start_tracking_task(state, stop, session, args.contract_id, args.memo);
  std::optional<SessionHandle> previous =
      state->session.exchange(SessionHandle{.stop = stop, .task = task});
  // Only this thread stores sessions and `signal_stop` has just taken the last one, so nothing
  // should be here; if something is, it must not keep running unseen.
  if (previous) {
    if (previous->stop) previous->stop->requested.store(true);
    if (previous->task) previous->task->wake();
  }
  return null_reply();
}

Reply stop_tracking(AppState& state) {
  signal_stop(state);
  return null_reply();
}

Reply status(AppState& state) {
  const TrackerStatus record = state.tracker_status.get();
  const bool has_session = state.session.read(
      [](const std::optional<SessionHandle>& session) { return session.has_value(); });
  const bool tracking = has_session && !state.session_finished.load();
  const std::uint64_t seconds = state.seconds_counter.load();
  // A failed count is not worth an error on a screen polled every second.
  const Result<std::int64_t> count = state.queue->count();
  return status_to_json(record, tracking, seconds, count ? *count : 0);
}

nlohmann::ordered_json status_to_json(const TrackerStatus& record, bool tracking,
                                      std::uint64_t seconds_elapsed, std::int64_t queued) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["tracking"] = tracking;
  reply["contract_id"] = record.contract_id;
  reply["seconds_elapsed"] = seconds_elapsed;
  reply["current_activity_pct"] = record.current_activity_pct;
  reply["last_screenshot_at"] = record.last_screenshot_at;
  reply["queued"] = queued;
  reply["last_sync_error"] = record.last_sync_error;
  reply["last_synced_at"] = record.last_synced_at;
  reply["idle_seconds"] = record.idle_seconds;
  reply["idle_stopped"] = record.idle_stopped;
  reply["idle_pending_secs"] = record.idle_pending_secs;
  reply["pairing_expired"] = record.pairing_expired;
  reply["pairing_expires_at"] = record.pairing_expires_at;
  return reply;
}

}  // namespace tallyfern
