#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <set>
#include <string>

namespace tallyfern {

// Decides, on the main thread, when a pushed event reaches the page. An event goes straight
// to the page once the current document listens to its name; before that it is held back
// (the page is still loading, or its listener is not registered yet) and delivered, in order,
// when the listener arrives. A new document starts with no listeners.
class EventRouter {
 public:
  using Deliver = std::function<void(const std::string& event, const std::string& payload)>;

  // Holds at most `capacity` events; beyond that the oldest held event gives way.
  EventRouter(Deliver deliver, std::size_t capacity = 1024)
      : deliver_(std::move(deliver)), capacity_(capacity) {}

  void emit(const std::string& event, std::string payload);
  void document_listens(const std::string& event);
  void new_document();

  std::size_t held() const { return held_.size(); }

 private:
  struct HeldEvent {
    std::string event;
    std::string payload;
  };
  Deliver deliver_;
  std::size_t capacity_;
  std::set<std::string> listened_;
  std::deque<HeldEvent> held_;
};

}  // namespace tallyfern
