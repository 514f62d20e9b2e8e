#include "shell/event_router.h"

#include <utility>

namespace tallyfern {

void EventRouter::emit(const std::string& event, std::string payload) {
  if (listened_.contains(event)) {
    deliver_(event, payload);
    return;
  }
  if (capacity_ == 0) return;
  while (held_.size() >= capacity_) held_.pop_front();
  held_.push_back(HeldEvent{event, std::move(payload)});
}

void EventRouter::document_listens(const std::string& event) {
  if (!listened_.insert(event).second) return;
  std::deque<HeldEvent> still_held;
  std::deque<HeldEvent> pending = std::exchange(held_, {});
  for (HeldEvent& held : pending) {
    if (held.event == event) {
      deliver_(held.event, held.payload);
    } else {
      still_held.push_back(std::move(held));
    }
  }
  // A delivery cannot emit (it only queues a call into the page), so nothing was added meanwhile.
  held_ = std::move(still_held);
}

void EventRouter::new_document() {
  listened_.clear();
}

}  // namespace tallyfern
