#pragma once

#include <future>
#include <string>

#include "support/fake_http_server.h"
#include "support/loopback_listeners.h"

// Peers that never answer a request, each for its own reason.
namespace tallyfern::testing {

// A base URL on which nothing listens: the port of a server that has been shut down.
inline std::string closed_base_url() {
  FakeHttpServer gone;
  return gone.base_url();
}

// A handler for a route of the fake service that takes the request and says nothing until
// released. It holds the server's one thread meanwhile, so it must be released (at the latest
// by its destructor) before the server goes.
class Silence {
 public:
  Silence() = default;
  ~Silence() { release(); }
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

  FakeHttpServer::Handler handler() const {
    return [released = released_](const RecordedRequest&) {
      released.wait();
      return FakeReply{503, ""};
    };
  }

  void release() {
    if (released_once_) return;
    released_once_ = true;
    promise_.set_value();
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> released_ = promise_.get_future().share();
  bool released_once_ = false;
};

}  // namespace tallyfern::testing
