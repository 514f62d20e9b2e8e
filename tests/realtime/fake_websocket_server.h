#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_certificates.h"

namespace tallyfern::testing {

// One thing the fake does on a connection, in script order.
struct ServerStep {
  enum class Kind { Text, Binary, Ping, ExpectPong, Close, Drop, Refuse, IgnoreOpening, Run };
  Kind kind = Kind::Close;
  std::string payload;
  int status = 0;
  std::function<void()> action;

  static ServerStep text(std::string payload) { return make(Kind::Text, std::move(payload)); }
  static ServerStep binary(std::string payload) { return make(Kind::Binary, std::move(payload)); }
  static ServerStep ping(std::string payload) { return make(Kind::Ping, std::move(payload)); }
  // Reads the client's next frame off the wire and records it as a pong.
  static ServerStep expect_pong() { return make(Kind::ExpectPong); }
  // A close message, then waits for the client's closing reply.
  static ServerStep close() { return make(Kind::Close); }
  // Ends the TCP connection with no close message.
  static ServerStep drop() { return make(Kind::Drop); }
  // Answers the opening handshake with `status` instead of 101 (must be the first step).
  static ServerStep refuse(int status) {
    ServerStep step = make(Kind::Refuse);
    step.status = status;
    return step;
  }
  // Reads the opening handshake and never answers it: the connection stays open, silent, until
  // the server goes (must be the first step).
  static ServerStep ignore_opening() { return make(Kind::IgnoreOpening); }
  // Runs `action` on the server thread at this point of the conversation.
  static ServerStep run(std::function<void()> action) {
    ServerStep step = make(Kind::Run);
    step.action = std::move(action);
    return step;
  }

 private:
  static ServerStep make(Kind kind, std::string payload = {}) {
    ServerStep step;
    step.kind = kind;
    step.payload = std::move(payload);
    return step;
  }
};

// The steps for one accepted connection. A script that ends without Close or Drop closes.
using ConnectionScript = std::vector<ServerStep>;

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent

  // The value of the first header with that name (case-insensitive), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// Certificate chain and key of a TLS fake, in PEM.
using ServerTls = IssuedCertificate;

// A WebSocket server on 127.0.0.1, port 0, speaking real RFC 6455 through Boost.Beast. The n-th
// accepted connection follows the n-th script; connections beyond the scripts are dropped at
// once. It records every opening request and every pong.
class FakeWebSocketServer {
 public:
  explicit FakeWebSocketServer(std::vector<ConnectionScript> scripts,
                               std::optional<ServerTls> tls = std::nullopt);
  ~FakeWebSocketServer();
  FakeWebSocketServer(const FakeWebSocketServer&) = delete;
  FakeWebSocketServer& operator=(const FakeWebSocketServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>": an API base whose realtime URL points here over ws://.
  std::string http_base_url() const;

  std::vector<RecordedRequest> requests() const;
  std::vector<std::string> pongs() const;
  // Connections accepted so far (including dropped and failed ones).
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallyfern::testing
