#include "tracker/sync_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// An interval whose row has failed this often (counted the same way) no longer holds up the rows
// behind it when its post fails again. It is never dropped: it is tracked time, and it is tried
// again at every pass.
constexpr std::int64_t kAttemptsBeforePassingOver = 4;

void set_note(AppState& state, std::string note) {
  state.tracker_status.update(
      [&](TrackerStatus& status) { status.last_sync_error = std::move(note); });
}

// The service refused this device's sign-in: the pairing expired, or the device was revoked on
// the web. Shown as the signed-out banner, wherever in the pass the refusal came.
void report_signed_out(AppState& state, const ApiClient& client, const Error& error) {
  const std::string expiry = client.device_expiry();
  state.tracker_status.update([&](TrackerStatus& status) {
    status.pairing_expired = true;
    status.pairing_expires_at = expiry;
    status.last_sync_error = error.message();
  });
}

// Signs in if needed. Returns false when the pairing has expired and the pass must end.
bool check_sign_in(AppState& state, ApiClient& client) {
  auto token = client.valid_access_token();
  if (token) {
    state.tracker_status.update([](TrackerStatus& status) { status.pairing_expired = false; });
    return true;
  }
  if (is_pairing_expired(token.error())) {
    report_signed_out(state, client, token.error());
    return false;
  }
  // Other trouble (no network, a server error) shows up again on each row.
  return true;
}

// What a failed upload or post says about its row before anything is checked.
enum class FailureGroup {
  // The service answered for itself: a refusal, or a reply without what was asked for.
  OfTheRow,
  // An outage gives the same: no answer at all, or an answer that the service cannot take the
  // request right now (5xx, 408, 425, 429).
  PossibleOutage,
  // The request never went out for want of a token: it says nothing about the row.
  NotSent,
  // The service refused the device's sign-in.
  SignedOut,
};

FailureGroup group_of(const Error& error) {
  if (is_pairing_expired(error)) return FailureGroup::SignedOut;
  if (has_kind(error, ErrorKind::SignInFailed)) return FailureGroup::NotSent;
  if (has_kind(error, ErrorKind::ServiceUnreached) ||
      has_kind(error, ErrorKind::ServiceUnavailable)) {
    return FailureGroup::PossibleOutage;
  }
  return FailureGroup::OfTheRow;
}

// Whether a failure was held against its row; after SignedOut (already reported) the pass ends.
enum class Verdict { Counted, NotCounted, SignedOut };

// One fresh sign-in, made right after a failure that an outage would give too: when it gives a
// token, the service answers this device at this moment and the failure was the request's own.
// In an outage of any length the sign-in fails too, and nothing counts.
Verdict judge_by_fresh_sign_in(AppState& state, ApiClient& client) {
  auto token = client.refresh_access_token();
  if (token) return Verdict::Counted;
  if (is_pairing_expired(token.error())) {
    report_signed_out(state, client, token.error());
    return Verdict::SignedOut;
  }
  return Verdict::NotCounted;
}

// Whether a failed interval post is held against its row. A failed sign-in says nothing about
// the row: a request that never went out for want of a token, and one refused because the device
// is no longer signed in.
Verdict judge_failed_post(AppState& state, ApiClient& client, const Error& error) {
  switch (group_of(error)) {
    case FailureGroup::OfTheRow: return Verdict::Counted;
    case FailureGroup::PossibleOutage: return judge_by_fresh_sign_in(state, client);
    case FailureGroup::NotSent: return Verdict::NotCounted;
    case FailureGroup::SignedOut:
      report_signed_out(state, client, error);
      return Verdict::SignedOut;
  }
  return Verdict::NotCounted;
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

// Uploads the row's screenshot and stores the reference with the row.
Result<std::string> upload_and_record(AppState& state, ApiClient& client,
                                      const PendingInterval& row) {
  auto ref = upload_screenshot_file(client, row.png, [&] { return still_queued(state, row); });
  // Losing this update only means the screenshot is uploaded again next time. For a row
  // deleted during the upload it changes nothing.
  if (ref) (void)state.queue->record_upload(row.client_id, *ref);
  return ref;
}

// Holds one failed upload against its row; the fifth failure gives the screenshot up.
void count_failed_upload(AppState& state, const PendingInterval& row) {
  auto attempts = state.queue->bump_attempts(row.client_id);
  if (attempts && *attempts > kAttemptsBeforeDroppingScreenshot) {
    (void)state.queue->drop_screenshot(row.client_id);
  }
}

// Whether the failed upload of `row` is held against it, and if so counts it. `later` holds the
// rows after it in the batch, oldest first.
//
// A failure that an outage would give too counts only when the service accepts another upload
// meanwhile: a fresh sign-in would not do, since the upload route can be down (the store behind
// it failing) while sign-in and posts work. So the later screenshots of the batch are uploaded
// in turn, the upload alone (their intervals wait for their turn), until one is accepted: then
// every failure before it counts. When none is accepted nothing counts, and a screenshot with no
// newer one to try waits until a newer block brings one.
//
// A newer row already holding a reference shows that its screenshot was accepted after this one
// had failed (a pass uploads a newer screenshot only after the older ones failed). Rows before it
// whose failures are still open have been seen failing while the route worked, and the fresh
// sign-in decides for them, as for posts; otherwise one bad screenshot with a single newer block
// behind it would hold that block up until another one came.
Verdict judge_failed_upload(AppState& state, ApiClient& client, const PendingInterval& row,
                            const Error& error, std::span<const PendingInterval> later) {
  switch (group_of(error)) {
    case FailureGroup::OfTheRow: count_failed_upload(state, row); return Verdict::Counted;
    case FailureGroup::PossibleOutage: break;
    case FailureGroup::NotSent: return Verdict::NotCounted;
    case FailureGroup::SignedOut:
      report_signed_out(state, client, error);
      return Verdict::SignedOut;
  }

  std::vector<const PendingInterval*> open = {&row};
  for (const PendingInterval& next : later) {
    if (next.screenshot_ref || next.png.empty()) continue;
    auto probe = upload_and_record(state, client, next);
    if (probe) {
      for (const PendingInterval* failed : open) count_failed_upload(state, *failed);
      return Verdict::Counted;
    }
    if (withdrawn(probe.error())) continue;
    switch (group_of(probe.error())) {
      case FailureGroup::OfTheRow: count_failed_upload(state, next); break;
      case FailureGroup::PossibleOutage: open.push_back(&next); break;
      case FailureGroup::NotSent: return Verdict::NotCounted;
      case FailureGroup::SignedOut:
        report_signed_out(state, client, probe.error());
        return Verdict::SignedOut;
    }
  }

  const auto accepted_newer = std::find_if(later.rbegin(), later.rend(), [](const auto& next) {
    return next.screenshot_ref.has_value();
  });
  if (accepted_newer == later.rend()) return Verdict::NotCounted;
  const PendingInterval* newest_accepted = &*accepted_newer;
  std::erase_if(open, [&](const PendingInterval* failed) { return failed > newest_accepted; });
  const Verdict verdict = judge_by_fresh_sign_in(state, client);
  if (verdict == Verdict::Counted) {
    for (const PendingInterval* failed : open) count_failed_upload(state, *failed);
  }
  return verdict;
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

  const std::vector<PendingInterval>& rows = *batch;
  std::optional<std::string> waiting_note;
  // The note of an interval that keeps failing but no longer holds up the rows behind it: the
  // notes of those rows must not hide it.
  std::optional<std::string> failing_note;
  bool ended_at_failure = false;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const PendingInterval& row = rows[index];
    std::optional<std::string> screenshot_ref = row.screenshot_ref;
    if (!screenshot_ref && !row.png.empty()) {
      auto uploaded = upload_and_record(state, *client, row);
      if (!uploaded && withdrawn(uploaded.error())) continue;
      if (!uploaded) {
        // The pass ends here: intervals go oldest first, so the rows behind this one wait,
        // those whose screenshots are uploaded to check the failure included.
        set_note(state, fmt::format("upload: {}", uploaded.error().message()));
        const auto later = std::span(rows).subspan(index + 1);
        if (judge_failed_upload(state, *client, row, uploaded.error(), later) ==
            Verdict::SignedOut) {
          return;
        }
        ended_at_failure = true;
        break;
      }
      screenshot_ref = std::move(*uploaded);
    }

    const auto queued = [&] { return still_queued(state, row); };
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
    const Verdict verdict = judge_failed_post(state, *client, answer.error());
    if (verdict == Verdict::SignedOut) return;
    std::optional<std::int64_t> attempts;
    if (verdict == Verdict::Counted) {
      if (auto bumped = state.queue->bump_attempts(row.client_id)) attempts = *bumped;
    }
    if (is_contract_blocked(answer.error())) {
      waiting_note = fmt::format("Waiting to sync — {}", answer.error().message());
      continue;
    }
    std::string note = fmt::format("sync: {}", answer.error().message());
    set_note(state, note);
    // An interval the service keeps failing on stays queued, but the rows behind it go. A
    // failure that was not counted (an outage) ends the pass, so nothing goes out of order then.
    if (attempts && *attempts > kAttemptsBeforePassingOver) {
      failing_note = std::move(note);
      continue;
    }
    ended_at_failure = true;
    break;
  }

  if (waiting_note) {
    set_note(state, std::move(*waiting_note));
  } else if (failing_note && !ended_at_failure) {
    set_note(state, std::move(*failing_note));
  }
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
