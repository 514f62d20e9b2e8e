#include "realtime/fake_websocket_server.h"

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>

namespace tallyfern::testing {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Reads one client frame straight off the wire (clients mask every frame) and returns its
// opcode and unmasked payload. Used only where Beast itself would swallow a pong.
template <typename Stream>
std::optional<std::pair<int, std::string>> read_raw_frame(Stream& stream) {
  beast::error_code ec;
  std::array<unsigned char, 2> head{};
  net::read(stream, net::buffer(head), ec);
  if (ec) return std::nullopt;
  const int opcode = head[0] & 0x0f;
  std::uint64_t length = head[1] & 0x7f;
  if (length >= 126) {
    std::array<unsigned char, 8> extended{};
    const std::size_t bytes = length == 126 ? 2 : 8;
    net::read(stream, net::buffer(extended.data(), bytes), ec);
    if (ec) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | extended[i];
  }
  std::array<unsigned char, 4> mask{};
  if ((head[1] & 0x80) != 0) {
    net::read(stream, net::buffer(mask), ec);
    if (ec) return std::nullopt;
  }
  std::string payload(length, '\0');
  net::read(stream, net::buffer(payload), ec);
  if (ec) return std::nullopt;
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= static_cast<char>(mask[i % 4]);
  return std::pair{opcode, payload};
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

struct FakeWebSocketServer::Impl {
  Impl(std::vector<ConnectionScript> scripts_in, std::optional<ServerTls> tls)
      : scripts(std::move(scripts_in)), acceptor(context) {
    if (tls) {
      tls_context = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls_context->use_certificate_chain(net::buffer(tls->certificate_pem));
      tls_context->use_private_key(net::buffer(tls->private_key_pem), ssl::context::pem);
    }
    const tcp::endpoint local(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(local.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(local);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    worker = std::thread([this] { accept_loop(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    stopped.notify_all();
    // Wakes the blocking accept with one last connection that is then ignored.
    beast::error_code ignored;
    tcp::socket waker(context);
    waker.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ignored);
    worker.join();
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(context);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      if (stopping) return;
      if (ec) continue;
      const std::size_t index = accepted++;
      if (index >= scripts.size()) continue;  // socket closes here
      if (tls_context) {
        websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), *tls_context);
        ws.next_layer().handshake(ssl::stream_base::server, ec);
        if (!ec) serve(ws, scripts[index]);
      } else {
        websocket::stream<tcp::socket> ws(std::move(socket));
        serve(ws, scripts[index]);
      }
    }
  }

  template <typename Ws>
  void serve(Ws& ws, const ConnectionScript& script) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(ws.next_layer(), buffer, request, ec);
    if (ec) return;
    record(request);

    if (!script.empty() && script.front().kind == ServerStep::Kind::IgnoreOpening) {
      std::unique_lock lock(mutex);
      stopped.wait(lock, [this] { return stopping.load(); });
      return;
    }
    if (!script.empty() && script.front().kind == ServerStep::Kind::Refuse) {
      http::response<http::string_body> refusal{static_cast<http::status>(script.front().status),
                                                request.version()};
      refusal.set(http::field::content_type, "text/plain");
      refusal.body() = "refused";
      refusal.prepare_payload();
      http::write(ws.next_layer(), refusal, ec);
      return;
    }
    ws.accept(request, ec);
    if (ec) return;

    for (const ServerStep& step : script) {
      switch (step.kind) {
        case ServerStep::Kind::Text:
        case ServerStep::Kind::Binary:
          ws.text(step.kind == ServerStep::Kind::Text);
          ws.write(net::buffer(step.payload), ec);
          break;
        case ServerStep::Kind::Ping: ws.ping(websocket::ping_data(step.payload.c_str()), ec); break;
        case ServerStep::Kind::ExpectPong:
          if (auto frame = read_raw_frame(ws.next_layer()); frame && frame->first == 0xA) {
            std::lock_guard lock(mutex);
            pongs.push_back(frame->second);
          }
          break;
        case ServerStep::Kind::Close: ws.close(websocket::close_code::normal, ec); return;
        case ServerStep::Kind::Drop: return;  // the socket closes with `ws`, no close message
        case ServerStep::Kind::Refuse:
        case ServerStep::Kind::IgnoreOpening: break;
        case ServerStep::Kind::Run: step.action(); break;
      }
      if (ec) return;
    }
    ws.close(websocket::close_code::normal, ec);
  }

  void record(const http::request<http::string_body>& request) {
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request) {
      recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    std::lock_guard lock(mutex);
    requests.push_back(std::move(recorded));
  }

  const std::vector<ConnectionScript> scripts;
  net::io_context context;
  std::unique_ptr<ssl::context> tls_context;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> accepted{0};
  mutable std::mutex mutex;
  std::condition_variable stopped;
  std::vector<RecordedRequest> requests;
  std::vector<std::string> pongs;
  std::thread worker;
};

FakeWebSocketServer::FakeWebSocketServer(std::vector<ConnectionScript> scripts,
                                         std::optional<ServerTls> tls)
    : impl_(std::make_unique<Impl>(std::move(scripts), std::move(tls))) {}

FakeWebSocketServer::~FakeWebSocketServer() = default;

std::uint16_t FakeWebSocketServer::port() const {
  return impl_->port;
}

std::string FakeWebSocketServer::http_base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<RecordedRequest> FakeWebSocketServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<std::string> FakeWebSocketServer::pongs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pongs;
}

std::size_t FakeWebSocketServer::connections() const {
  return impl_->accepted;
}

}  // namespace tallyfern::testing
