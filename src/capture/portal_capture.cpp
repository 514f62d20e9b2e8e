#include "capture/portal_capture.h"

#include <fmt/format.h>
#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "capture/file_util.h"
#include "capture/png_codec.h"
#include "capture/text_util.h"

namespace tallyfern {

namespace {

constexpr const char* kTimedOut =
    "timed out waiting for the portal (permission dialog unanswered?)";

// One portal request in flight. Its thread hands the answer over only to a caller that is
// waiting at that moment; an answer nobody waits for is dropped with its file untouched.
struct PendingRequest {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<Result<std::string>> answer;
  bool finished = false;
  int waiting = 0;
};

// The request whose thread has not finished yet, if any: at most one is kept open. Never
// destroyed, because a waiting portal thread may outlive everything else at exit.
struct OpenRequest {
  std::mutex mutex;
  std::shared_ptr<PendingRequest> pending;
};
OpenRequest& open_request() {
  static auto* slot = new OpenRequest;
  return *slot;
}

void finish_request(const std::shared_ptr<PendingRequest>& pending, Result<std::string> answer) {
  {
    std::lock_guard lock(pending->mutex);
    if (pending->waiting > 0) pending->answer = std::move(answer);
    pending->finished = true;
  }
  pending->answered.notify_all();
  OpenRequest& slot = open_request();
  std::lock_guard lock(slot.mutex);
  if (slot.pending == pending) slot.pending.reset();
}

// Starts a request, or joins the one still open; either way the caller is counted as waiting.
Result<std::shared_ptr<PendingRequest>> start_or_join(
    std::function<Result<std::string>()>& request) {
  OpenRequest& slot = open_request();
  std::lock_guard lock(slot.mutex);
  if (slot.pending) {
    std::lock_guard pending_lock(slot.pending->mutex);  // the one place holding both, in order
    if (!slot.pending->finished) {
      ++slot.pending->waiting;
      return slot.pending;
    }
  }
  auto pending = std::make_shared<PendingRequest>();
  pending->waiting = 1;  // counted before the thread starts, so a quick answer finds its reader
  try {
    std::thread worker([pending, request = std::move(request)] {
      pthread_setname_np(pthread_self(), "portal-screensh");  // names are cut at 15 bytes
      finish_request(pending, request());
    });
    worker.detach();
  } catch (const std::system_error& error) {
    return fail(fmt::format("spawn: {}", error.code().message()));
  }
  slot.pending = pending;
  return pending;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && text.size() - i >= 3) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

Result<std::filesystem::path> portal_uri_path(const std::string& uri) {
  constexpr std::string_view kScheme = "file://";
  if (!uri.starts_with(kScheme)) return fail(fmt::format("unexpected uri scheme: {}", uri));
  std::string path = percent_decode(std::string_view(uri).substr(kScheme.size()));
  if (const auto bad = first_invalid_utf8(path)) {
    return fail(fmt::format("uri path not utf-8: invalid utf-8 sequence at byte {}", *bad));
  }
  return std::filesystem::path(std::move(path));
}

bool portal_request_pending() {
  OpenRequest& slot = open_request();
  std::lock_guard lock(slot.mutex);
  if (!slot.pending) return false;
  std::lock_guard pending_lock(slot.pending->mutex);
  return !slot.pending->finished;
}

Result<std::string> request_portal_uri(std::function<Result<std::string>()> request,
                                       std::chrono::milliseconds time_limit) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  auto pending = start_or_join(request);
  if (!pending) return fail(pending.error());
  PendingRequest& state = **pending;
  std::unique_lock lock(state.mutex);
  state.answered.wait_until(lock, deadline, [&] { return state.answer || state.finished; });
  --state.waiting;
  if (!state.answer) return fail(kTimedOut);
  Result<std::string> answer = std::move(*state.answer);
  state.answer.reset();  // one answer serves one caller
  return answer;
}

Result<Image> capture_with_portal(std::function<Result<std::string>()> request,
                                  std::chrono::milliseconds time_limit) {
  auto uri = request_portal_uri(std::move(request), time_limit);
  if (!uri) return fail(uri.error());
  auto path = portal_uri_path(*uri);
  if (!path) return fail(path.error());
  auto bytes = read_whole_file(*path);
  if (!bytes) return fail(fmt::format("read {}: {}", path->native(), bytes.error().message()));
  remove_file_quietly(*path);
  auto image = decode_png(*bytes);
  if (!image) return fail(fmt::format("decode: {}", image.error().message()));
  return image;
}

}  // namespace tallyfern
