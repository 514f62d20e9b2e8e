#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallyfern::testing {

// What the server does once it has read a whole request.
enum class FakeEnding {
  Answer,  // sends the reply
  Close,   // closes the connection without a word
  Reset,   // resets the connection (SO_LINGER 0)
  Ignore,  // keeps the connection open and says nothing, without holding up other requests
};

// One scripted reply. Its headers come last, so "Connection: close" ends the connection.
struct FakeReply {
  FakeReply() = default;
  FakeReply(int status, std::string body, std::string content_type = "application/json")
      : status(status), body(std::move(body)), content_type(std::move(content_type)) {}
  // No reply at all: the request is read whole and then met with `ending`.
  static FakeReply none(FakeEnding ending) {
    FakeReply reply;
    reply.ending = ending;
    return reply;
  }

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  FakeEnding ending = FakeEnding::Answer;
};

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;                          // path and query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The header's value, or empty when absent (`name` in lower case).
  std::string header(const std::string& name) const;
};

// The certificate chain and key a server answers TLS with (PEM).
struct FakeTlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// A loopback HTTP/1.1 server on a free port, running on its own thread for the life of the
// object. Replies are scripted per method and target ("POST", "/v1/files?folder=tracker");
// every request is recorded. A request nobody scripted gets 501 Not Implemented.
class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  // Plain HTTP, or HTTPS with `tls`.
  explicit FakeHttpServer(std::optional<FakeTlsIdentity> tls = std::nullopt);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}", or https:// with TLS
  std::string base_url() const;

  // Queues replies for one route, answered in order; the last one then answers every further
  // request until another reply is scripted, which then replaces it.
  void reply(const std::string& method, const std::string& target, FakeReply reply);
  void reply(const std::string& method, const std::string& target, int status, std::string body);
  // Forgets what was scripted for the route.
  void clear(const std::string& method, const std::string& target);
  // Lets `handler` answer the route (replacing any queued replies).
  void handle(const std::string& method, const std::string& target, Handler handler);

  // Whether the log keeps request bodies (on by default; long benchmarks turn it off). Handlers
  // always see the body.
  void record_bodies(bool record);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& method,
                                           const std::string& target) const;
  std::size_t count(const std::string& method, const std::string& target) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallyfern::testing
