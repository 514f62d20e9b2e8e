/*
 * A scripted HTTP or HTTPS server for tests, driven by one asio io_context on its own thread. The
 * accept loop starts a Session for each connection. Each Session reads requests one at a time,
 * turns them into RecordedRequests and hands them to Impl::answer. That method logs the request
 * and picks a reply from the route table while holding the mutex. The scripting and query methods
 * run on the test's thread and take the same mutex, so routes can change while requests are in
 * flight.
 */
#include "support/fake_http_server.h"

// clang-format off
// Boost 1.74's Asio uses std::exchange without including <utility> itself.
#include <utility>
// clang-format on
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace tallyfern::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Header names go into the map in lower case so header() lookups need a single spelling; the cast
// avoids passing a negative char to tolower.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The query is part of the target, so "GET /a?x=1" and "GET /a" are separate routes.
std::string route_key(const std::string& method, const std::string& target) {
  return method + " " + target;
}

// Screenshots of benchmarks and tests stay far below this.
constexpr std::uint64_t kBodyLimit = 64u << 20;

}  // namespace

// Looks up the exact key, so an absent header and one with an empty value both give an empty
// string.
std::string RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Shared between the io thread, which answers requests, and the test's thread, which scripts
// routes and reads the log; mutex guards routes, log and log_bodies.
struct FakeHttpServer::Impl {
  struct Route {
    std::deque<FakeReply> queued;
    bool front_served = false;  // the last queued reply has answered at least once
    Handler handler;
  };

  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Set only when an identity was given; accept picks the TLS session type from it, and base_url
  // picks https.
  std::optional<asio::ssl::context> tls;
  std::thread thread;

  // Mutable so the const requests() can lock it.
  mutable std::mutex mutex;
  std::map<std::string, Route> routes;
  std::vector<RecordedRequest> log;
  bool log_bodies = true;

  // Records the request and picks its reply. The handler runs without the lock, so it may
  // call back into the server.
  FakeReply answer(RecordedRequest request) {
    // The handler is copied out so it can run after the lock is released, even if handle() or
    // clear() replaces the route meanwhile.
    Handler handler;
    std::optional<FakeReply> reply;
    {
      std::lock_guard lock(mutex);
      // Only the log copy loses its body; the handler and the reply choice still see the full
      // request.
      RecordedRequest entry = request;
      if (!log_bodies) std::string().swap(entry.body);  // gives the memory back
      log.push_back(std::move(entry));
      auto it = routes.find(route_key(request.method, request.target));
      if (it != routes.end()) {
        Route& route = it->second;
        if (route.handler) {
          handler = route.handler;
        } else if (!route.queued.empty()) {
          reply = route.queued.front();
          // With replies A then B queued, the first request gets A and pops it, the second gets B
          // and marks it served, and every later request gets B again.
          if (route.queued.size() > 1) {
            route.queued.pop_front();
          } else {
            route.front_served = true;
          }
        }
      }
    }
    if (handler) return handler(request);
    if (reply) return *reply;
    // Reached for an unknown route, and for a route cleared of replies with no handler.
    return FakeReply{501, "no reply scripted for " + route_key(request.method, request.target),
                     "text/plain"};
  }

  void accept();
};

namespace {

using Answer = std::function<FakeReply(RecordedRequest)>;

// These overloads expose the TCP layer of either stream type, so close() and reset() work for both
// plain and TLS sessions.
beast::tcp_stream& tcp_of(beast::tcp_stream& stream) {
  return stream;
}
beast::tcp_stream& tcp_of(beast::ssl_stream<beast::tcp_stream>& stream) {
  return stream.next_layer();
}

// One client connection over `Stream` (plain TCP or TLS): reads requests one after another
// (keep-alive) and answers each.
template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  // For plain TCP the arguments are the accepted socket; for TLS they are the socket and the
  // server's SSL context.
  template <typename... StreamArgs>
  Session(Answer answer, StreamArgs&&... stream_args)
      : stream_(std::forward<StreamArgs>(stream_args)...), answer_(std::move(answer)) {}

  // Each pending callback holds a shared_ptr to the session, which keeps it alive; after a failed
  // handshake nothing holds one and the session is destroyed.
  void start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read();
    } else {
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->read();
                              });
    }
  }

 private:
  void close() {
    beast::error_code ignored;
    tcp_of(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Lingering with a zero timeout makes close send a reset instead of an orderly shutdown.
  void reset() {
    beast::error_code ignored;
    tcp::socket& socket = tcp_of(stream_).socket();
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  void read() {
    // A request_parser handles only one message, so each request gets a fresh one, and its body
    // limit must be set before reading starts.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_read(ec);
                     });
  }

  // Any read error (peer gone, body over kBodyLimit, malformed request) ends the connection
  // without a reply.
  void on_read(beast::error_code ec) {
    if (ec) {
      close();
      return;
    }
    http::request<http::string_body> request = parser_->release();
    // A WebSocket upgrade (beast::websocket::is_upgrade) would be handed its own route here.
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request) {
      // A header that repeats keeps only its last value, since the map is keyed by the lowercased
      // name.
      recorded.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    }
    recorded.body = request.body();
    // Runs on the single io thread, so a slow handler holds up every other connection until it
    // returns.
    const FakeReply reply = answer_(std::move(recorded));
    switch (reply.ending) {
      case FakeEnding::Answer: break;
      case FakeEnding::Close: close(); return;
      case FakeEnding::Reset: reset(); return;
      // Waits for a next request, which never comes; the client gives up and closes.
      case FakeEnding::Ignore: read(); return;
    }

    // The response is a member, so it outlives async_write; it is cleared because keep-alive
    // reuses it for each request.
    response_ = {};
    response_.version(request.version());
    response_.result(static_cast<unsigned>(reply.status));
    response_.set(http::field::content_type, reply.content_type);
    response_.body() = reply.body;
    response_.keep_alive(request.keep_alive());
    // After keep-alive, so that a scripted "Connection: close" ends the connection.
    for (const auto& [name, value] : reply.headers) response_.set(name, value);
    // Sets Content-Length from the body.
    response_.prepare_payload();
    http::async_write(stream_, response_,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        // Keep-alive is off if the request asked for that or a scripted
                        // "Connection: close" header turned it off.
                        if (!self->response_.keep_alive()) {
                          self->close();
                          return;
                        }
                        self->read();
                      });
  }

  Stream stream_;
  // Kept across requests, because bytes read beyond one message belong to the next one.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  Answer answer_;
};

}  // namespace

// Each accepted socket gets its own session, and accept re-arms itself; an error such as a closed
// acceptor ends the loop.
void FakeHttpServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    Answer answer_request = [this](RecordedRequest request) { return answer(std::move(request)); };
    if (tls) {
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(std::move(answer_request),
                                                                      std::move(socket), *tls)
          ->start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(std::move(answer_request), std::move(socket))
          ->start();
    }
    accept();
  });
}

// Binding to port 0 lets the kernel choose a free port, which port() reads back. The accept is
// queued before io.run starts, so run has pending work and does not return at once.
FakeHttpServer::FakeHttpServer(std::optional<FakeTlsIdentity> tls)
    : impl_(std::make_unique<Impl>()) {
  if (tls) {
    // The chain and key are read from the PEM strings in memory; asio throws if either cannot be
    // parsed.
    auto& context = impl_->tls.emplace(asio::ssl::context::tls_server);
    context.use_certificate_chain(asio::buffer(tls->cert_pem));
    context.use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

// stop() makes run() return even while sessions still have operations pending, so join does not
// wait for clients to disconnect.
FakeHttpServer::~FakeHttpServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t FakeHttpServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string FakeHttpServer::base_url() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

// The handler is dropped so queued replies take over. Scripting A and then B before any request
// queues both. If A has already answered, B replaces it.
void FakeHttpServer::reply(const std::string& method, const std::string& target, FakeReply reply) {
  std::lock_guard lock(impl_->mutex);
  Impl::Route& route = impl_->routes[route_key(method, target)];
  route.handler = nullptr;
  // A reply that has already answered gives way to the newly scripted one.
  if (route.front_served) route.queued.clear();
  route.front_served = false;
  route.queued.push_back(std::move(reply));
}

// The content type falls back to FakeReply's default, application/json.
void FakeHttpServer::reply(const std::string& method, const std::string& target, int status,
                           std::string body) {
  reply(method, target, FakeReply{status, std::move(body)});
}

// The handler takes precedence in answer(), and the queue is cleared so an old reply does not come
// back later.
void FakeHttpServer::handle(const std::string& method, const std::string& target, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  Impl::Route& route = impl_->routes[route_key(method, target)];
  route.queued.clear();
  route.front_served = false;
  route.handler = std::move(handler);
}

// Affects only requests logged after this call.
void FakeHttpServer::record_bodies(bool record) {
  std::lock_guard lock(impl_->mutex);
  impl_->log_bodies = record;
}

// Later requests to the route get the 501 reply.
void FakeHttpServer::clear(const std::string& method, const std::string& target) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes.erase(route_key(method, target));
}

// Returns a copy made under the lock, so callers can read it while the server keeps logging.
std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(const std::string& method,
                                                         const std::string& target) const {
  std::vector<RecordedRequest> matching;
  // The loop works on the returned copy, so moving its elements out leaves the server's log
  // untouched.
  for (RecordedRequest& request : requests()) {
    if (request.method == method && request.target == target)
      matching.push_back(std::move(request));
  }
  return matching;
}

std::size_t FakeHttpServer::count(const std::string& method, const std::string& target) const {
  return requests_to(method, target).size();
}

}  // namespace tallyfern::testing
