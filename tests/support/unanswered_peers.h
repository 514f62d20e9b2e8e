#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <string>

#include "support/fake_http_server.h"

// Peers that never answer a request, each for its own reason.
namespace tallyfern::testing {

// A base URL on which nothing listens: the port of a server that has been shut down.
inline std::string closed_base_url() {
  FakeHttpServer gone;
  return gone.base_url();
}

// A socket listening on a free loopback port, closed with the object.
class LoopbackListener {
 public:
  // `backlog`: how many connections may wait to be accepted.
  explicit LoopbackListener(int backlog) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address_;
    if (fd_ < 0 || bind(fd_, address(), length) != 0 || listen(fd_, backlog) != 0 ||
        getsockname(fd_, address_for_update(), &length) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("could not listen on a loopback port");
    }
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_; }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(ntohs(address_.sin_port));
  }

 private:
  sockaddr* address_for_update() { return reinterpret_cast<sockaddr*>(&address_); }

  int fd_;
  sockaddr_in address_{};
};

// A loopback port that takes no connection. It listens with no room for a waiting connection
// and one connection of its own fills that room, never accepted; the kernel then drops every
// further connection request, so a client's connect neither completes nor fails until its
// time runs out.
class FullListener {
 public:
  FullListener() : filler_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (filler_ < 0 || connect(filler_, listener_.address(), sizeof(sockaddr_in)) != 0) {
      if (filler_ >= 0) ::close(filler_);
      throw std::runtime_error("could not fill the listener");
    }
  }
  ~FullListener() { ::close(filler_); }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  std::string base_url() const { return listener_.base_url(); }

 private:
  LoopbackListener listener_{0};
  int filler_;
};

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
