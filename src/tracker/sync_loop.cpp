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

// In an outage a pass sends at most this many uploads: the failing one and two newer ones to
// tell a bad file from a route that is down.
constexpr int kOutageUploadsPerPass = 3;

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

// Holds the failed upload against its row when a fresh sign-in succeeds (see above).
Verdict count_if_signed_in(AppState& state, ApiClient& client, const PendingInterval& row) {
  const Verdict verdict = judge_by_fresh_sign_in(state, client);
  if (verdict == Verdict::Counted) count_failed_upload(state, row);
  return verdict;
}

// A failed upload once judged, and, when it was tried again and went through, the reference.
struct UploadJudgement {
  Verdict verdict = Verdict::NotCounted;
  std::optional<std::string> ref;
};

// The service has just accepted another screenshot: the row's upload is tried once more. When it
// fails again, its failures came on both sides of an accepted upload and the fault is its own; a
// route that lets uploads through now and then fails it only by chance, and then rarely twice.
UploadJudgement judge_again_after_accepted_upload(AppState& state, ApiClient& client,
                                                  FailingUploads& failing,
                                                  const PendingInterval& row) {
  auto again = upload_and_record(state, client, row);
  if (again) {
    failing.accepted(row.client_id);
    return {Verdict::NotCounted, std::move(*again)};
  }
  if (withdrawn(again.error())) return {Verdict::NotCounted};
  switch (group_of(again.error())) {
    case FailureGroup::OfTheRow:
    case FailureGroup::PossibleOutage: count_failed_upload(state, row); return {Verdict::Counted};
    case FailureGroup::NotSent: return {Verdict::NotCounted};
    case FailureGroup::SignedOut:
      report_signed_out(state, client, again.error());
      return {Verdict::SignedOut};
  }
  return {Verdict::NotCounted};
}

// Whether the failed upload of `row` is held against it, and if so counts it. `later` holds the
// rows after it in the batch, oldest first.
//
// A failure that an outage would give too counts only on evidence that the upload route works:
// a fresh sign-in would not do, since the upload route can be down (the store behind it failing)
// while sign-in and posts work. So a newer screenshot of the batch is uploaded, the upload alone
// (its interval waits for its turn). When it is accepted, this row's upload is tried again, and
// a second failure counts. When it fails the way an outage fails, the route looks down and
// nothing counts in this pass. A newer screenshot refused for itself counts against its own row,
// and the next one is tried. In an outage the pass sends at most `kOutageUploadsPerPass`
// uploads, so a struggling service is not sent the whole queue again three times a minute.
//
// With nothing newer to try, a newer row already holding a reference shows that its screenshot
// was accepted after this one had failed (a pass uploads a newer screenshot only after the older
// ones failed), and no other upload of this pass says the route is down again: the fresh sign-in
// decides, as for posts. Otherwise one bad screenshot with a single newer block behind it would
// hold that block up until another one came.
//
// Nothing waits for ever: a screenshot whose upload has failed for `kUndecidedUploadBound` is
// judged by the fresh sign-in whatever else fails. An outage of the upload route alone that lasts
// longer than that can then cost screenshots; a shorter one costs none.
UploadJudgement judge_failed_upload(AppState& state, ApiClient& client, FailingUploads& failing,
                                    const PendingInterval& row, const Error& error,
                                    std::span<const PendingInterval> later) {
  switch (group_of(error)) {
    case FailureGroup::OfTheRow: count_failed_upload(state, row); return {Verdict::Counted};
    case FailureGroup::PossibleOutage: break;
    case FailureGroup::NotSent: return {Verdict::NotCounted};
    case FailureGroup::SignedOut:
      report_signed_out(state, client, error);
      return {Verdict::SignedOut};
  }

  failing.failed(row.client_id);
  if (failing.failing_for(row.client_id, kUndecidedUploadBound)) {
    return {count_if_signed_in(state, client, row)};
  }

  int uploads_left = kOutageUploadsPerPass - 1;  // this row's own upload was the first
  for (const PendingInterval& next : later) {
    if (uploads_left == 0) break;
    if (next.screenshot_ref || next.png.empty()) continue;
    --uploads_left;
    auto probe = upload_and_record(state, client, next);
    if (probe) {
      failing.accepted(next.client_id);
      return judge_again_after_accepted_upload(state, client, failing, row);
    }
    if (withdrawn(probe.error())) continue;
    switch (group_of(probe.error())) {
      case FailureGroup::OfTheRow: count_failed_upload(state, next); break;
      case FailureGroup::PossibleOutage:
        failing.failed(next.client_id);
        return {Verdict::NotCounted};
      case FailureGroup::NotSent: return {Verdict::NotCounted};
      case FailureGroup::SignedOut:
        report_signed_out(state, client, probe.error());
        return {Verdict::SignedOut};
    }
  }

  const bool accepted_newer = std::any_of(
      later.begin(), later.end(), [](const auto& next) { return next.screenshot_ref.has_value(); });
  if (!accepted_newer) return {Verdict::NotCounted};
  return {count_if_signed_in(state, client, row)};
}

}  // namespace

bool wait_for_sync_wake(Notifier& wake, std::chrono::seconds timeout) {
  wake.wait_for(timeout);
  return true;
}

void sync_pass(AppState& state, FailingUploads& failing) {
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
  failing.keep_only_waiting(rows);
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
      if (uploaded) {
        failing.accepted(row.client_id);
        screenshot_ref = std::move(*uploaded);
      } else {
        set_note(state, fmt::format("upload: {}", uploaded.error().message()));
        const auto later = std::span(rows).subspan(index + 1);
        UploadJudgement judged =
            judge_failed_upload(state, *client, failing, row, uploaded.error(), later);
        if (judged.verdict == Verdict::SignedOut) return;
        // Unless it went through when tried again, the pass ends here: intervals go oldest first,
        // so the rows behind this one wait, those whose screenshots were uploaded to check the
        // failure included.
        if (!judged.ref) {
          ended_at_failure = true;
          break;
        }
        screenshot_ref = std::move(judged.ref);
      }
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
  FailingUploads failing;
  while (wait(state->sync_notify, kSyncInterval)) {
    if (auto failure = run_task_step([&] { pass(*state, failing); })) {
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
