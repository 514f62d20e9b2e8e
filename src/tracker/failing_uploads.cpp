#include "tracker/failing_uploads.h"

#include <algorithm>

namespace tallyfern {

void FailingUploads::failed(const std::string& client_id) {
  since_.try_emplace(client_id, now_());
}

void FailingUploads::accepted(const std::string& client_id) {
  since_.erase(client_id);
}

bool FailingUploads::failing_for(const std::string& client_id, BootClock::duration bound) const {
  const auto found = since_.find(client_id);
  return found != since_.end() && now_() - found->second >= bound;
}

void FailingUploads::keep_only_waiting(std::span<const PendingInterval> batch) {
  std::erase_if(since_, [&](const auto& entry) {
    return std::none_of(batch.begin(), batch.end(), [&](const PendingInterval& row) {
      return row.client_id == entry.first && !row.screenshot_ref && !row.png.empty();
    });
  });
}

}  // namespace tallyfern
