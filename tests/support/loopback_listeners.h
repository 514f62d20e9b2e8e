#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

// Loopback ports that take a connection and never answer, or take none, whatever the client
// speaks over them.
namespace tallyfern::testing {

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
  std::uint16_t port() const { return ntohs(address_.sin_port); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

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

  std::uint16_t port() const { return listener_.port(); }
  std::string base_url() const { return listener_.base_url(); }

 private:
  LoopbackListener listener_{0};
  int filler_;
};

}  // namespace tallyfern::testing
