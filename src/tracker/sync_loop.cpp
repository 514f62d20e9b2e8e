#include "tracker/sync_loop.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "api/api_client.h"
#include "api/endpoints.h"
#include "common/allocator.h"
#include "common/task.h"
#include "common/time_text.h"

namespace tallyfern {

namespace {

// A screenshot whose upload has failed this often (uploads and posts of its row counted
// together) is given up, so that its interval can still go.
constexpr std::int64_t kAttemptsBeforeDroppingScreenshot = 4;

void set_note(AppState& state, std::string note) {
  state.tracker_status.update(
      [&](TrackerStatus& status) { status.last_sync_error = std::move(note); });
}

// Signs in if needed. Returns false when the pairing has expired and the pass must end.
bool check_sign_in(AppState& state, ApiClient& client) {
  auto token = client.valid_access_token();
  if (token) {
    state.tracker_status.update([](TrackerStatus& status) { status.pairing_expired = false; });
    return true;
  }
  if (is_pairing_expired(token.error())) {
    const std::string expiry = client.device_expiry();
    state.tracker_status.update([&](TrackerStatus& status) {
      status.pairing_expired = true;
      status.pairing_expires_at = expiry;
      status.last_sync_error = token.error().message();
    });
    return false;
  }
  // Other trouble (no network, a server error) shows up again on each row.
  return true;
}

// Whether a failed upload or post is held against its row. A failure that the service answered
// for itself (a refusal, a reply without what was asked for) is. One that an outage would give
// just the same (no answer at all, or an answer that the service is not there right now) is held
// against the row only when the service is seen to answer this device at that moment: one fresh
// sign-in, answered with a token. In an outage of any length that sign-in fails too, so the row
// loses nothing; a screenshot that the service, or something in front of it, keeps failing on
// while everything else goes through is still given up in the end. A failed sign-in says nothing
// about its row: a request that never went out for want of a token, and one refused because the
// device is no longer signed in (a revoked device is refused again at every pass, its cached token
// with it, until the user signs in again).
bool counts_against_row(ApiClient& client, const Error& error) {
  if (has_kind(error, ErrorKind::SignInFailed) || is_pairing_expired(error)) return false;
  if (!has_kind(error, ErrorKind::ServiceUnreached) &&
      !has_kind(error, ErrorKind::ServiceUnavailable)) {
    return true;
  }
  return client.refresh_access_token().has_value();
}

// Whether the row is still queued. The user may delete a row at any moment of the pass, also
// while the token for its next request is being fetched; its time must then not be sent. The
// check runs once the token is in hand, right before each request goes out. A row that cannot be
// looked up waits for a later pass.
bool still_queued(AppState& state, const PendingInterval& row) {
  return state.queue->is_queued(row.client_id).value_or(false);
}

// A row the user deleted before its request went out: it is passed over without a note.
bool withdrawn(const Error& error) {
  return has_kind(error, ErrorKind::Withdrawn);
}

// Uploads the row's screenshot. On failure (other than a withdrawn row) it notes the error,
// counts the attempt when it is held against the row and, at the fifth failure, drops the
// screenshot; the caller then ends the pass.
Result<std::string> upload_row_screenshot(AppState& state, ApiClient& client,
                                          const PendingInterval& row,
                                          const ApiClient::SendCheck& queued) {
  auto ref = upload_screenshot_file(client, row.png, queued);
  if (ref) {
    // Losing this update only means the screenshot is uploaded again next time. For a row
    // deleted during the upload it changes nothing.
    (void)state.queue->record_upload(row.client_id, *ref);
    return ref;
  }
  if (withdrawn(ref.error())) return ref;
  set_note(state, fmt::format("upload: {}", ref.error().message()));
  if (!counts_against_row(client, ref.error())) return ref;
  auto attempts = state.queue->bump_attempts(row.client_id);
  if (attempts && *attempts > kAttemptsBeforeDroppingScreenshot) {
    (void)state.queue->drop_screenshot(row.client_id);
  }
  return ref;
}

}  // namespace

bool wait_for_sync_wake(Notifier& wake, std::chrono::seconds timeout) {
  wake.wait_for(timeout);
  return true;
}

void sync_pass(AppState& state) {
  const std::shared_ptr<ApiClient> client = current_api_client(state);
  if (!client) return;

  if (!check_sign_in(state, *client)) return;
  const std::string expiry = client->device_expiry();
  state.tracker_status.update([&](TrackerStatus& status) { status.pairing_expires_at = expiry; });

  auto batch = state.queue->read_batch(kSyncBatchRows);
  if (!batch || batch->empty()) {
    set_note(state, "");
    return;
  }

  std::optional<std::string> waiting_note;
  for (const PendingInterval& row : *batch) {
    const auto queued = [&] { return still_queued(state, row); };
    std::optional<std::string> screenshot_ref = row.screenshot_ref;
    if (!screenshot_ref && !row.png.empty()) {
      auto uploaded = upload_row_screenshot(state, *client, row, queued);
      if (!uploaded && withdrawn(uploaded.error())) continue;
      if (!uploaded) break;
      screenshot_ref = std::move(*uploaded);
    }

    auto answer = post_interval(*client, row, screenshot_ref, queued);
    if (answer) {
      const std::string synced_at = now_rfc3339();
      state.tracker_status.update([&](TrackerStatus& status) {
        status.last_sync_error =
            answer->error_text.empty() ? std::string() : "rejected: " + answer->error_text;
        status.last_synced_at = synced_at;
      });
      // Should the delete fail, the row is posted again later under the same client id.
      (void)state.queue->delete_pending_row(row.client_id);
      continue;
    }

    if (withdrawn(answer.error())) continue;
    if (counts_against_row(*client, answer.error())) {
      (void)state.queue->bump_attempts(row.client_id);
    }
    if (is_contract_blocked(answer.error())) {
      waiting_note = fmt::format("Waiting to sync — {}", answer.error().message());
      continue;
    }
    set_note(state, fmt::format("sync: {}", answer.error().message()));
    break;
  }

  if (waiting_note) set_note(state, std::move(*waiting_note));
}

void sync_loop(const std::shared_ptr<AppState>& state, const SyncWait& wait, const SyncPass& pass) {
  while (wait(state->sync_notify, kSyncInterval)) {
    if (auto failure = run_task_step([&] { pass(*state); })) {
      set_note(*state, fmt::format("sync: {}", *failure));
    }
    // A pass holds a batch of screenshots and an upload body; none of it is needed until the
    // next one.
    return_free_memory();
  }
}

void start_sync_task(std::shared_ptr<AppState> state) {
  spawn_task("tallyfern-sync",
             [state = std::move(state)] { sync_loop(state, wait_for_sync_wake); });
}

}  // namespace tallyfern
