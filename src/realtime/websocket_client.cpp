#include "realtime/websocket_client.h"

#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>

#include "realtime/websocket_url.h"

namespace tallyfern {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

using ReadOutcome = Result<std::optional<WebSocketMessage>>;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

Error websocket_error(std::string_view step, const beast::error_code& ec) {
  return Error(fmt::format("websocket {}: {}", step, ec.message()));
}

// A connection that died without a close or a reset would otherwise block a read forever; with
// these settings the kernel gives up on a silent peer after about two minutes.
void enable_keepalive(tcp::socket& socket) {
  beast::error_code ignored;
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  const int idle_secs = 60;
  const int interval_secs = 10;
  const int probes = 6;
  const int fd = socket.native_handle();
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_secs, sizeof idle_secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_secs, sizeof interval_secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// A client context that trusts exactly the given roots: no system store, TLS 1.2 or later.
Result<std::unique_ptr<ssl::context>> make_tls_context(const WebSocketTrust& trust) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  context->set_verify_mode(ssl::verify_peer);

  X509_STORE* store = SSL_CTX_get_cert_store(native);
  const std::string& pem = trust.root_certificates_pem;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail("websocket tls: out of memory");
  while (std::unique_ptr<X509, X509Free> cert{
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    X509_STORE_add_cert(store, cert.get());  // takes its own reference
  }
  ERR_clear_error();  // the loop ends on "no start line", which is not a failure
  return context;
}

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// Server name for SNI and the name (or address) the certificate must hold.
Result<void> prepare_tls(SSL* ssl_handle, const std::string& host) {
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), host.c_str()) != 1) {
      return fail("websocket tls: cannot check the server address");
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl_handle, host.c_str()) != 1) {
    return fail("websocket tls: cannot set the server name");
  }
  SSL_set_hostflags(ssl_handle, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl_handle, host.c_str()) != 1) {
    return fail("websocket tls: cannot check the server name");
  }
  return {};
}

// How many pings and pongs seen while one message was read are kept to be reported.
constexpr std::size_t kMostControlsHeld = 16;

template <typename NextLayer>
class BeastConnection final : public WebSocketConnection {
 public:
  // Plain TCP.
  BeastConnection() : ws_(context_) {}
  // TLS over TCP.
  explicit BeastConnection(std::unique_ptr<ssl::context> tls)
      : tls_(std::move(tls)), ws_(context_, *tls_) {}

  // The opening, every step of it within `time_limit` altogether. The steps run as
  // asynchronous operations on the connection's own context, which runs only until the
  // deadline; the reads that follow are blocking and have no deadline.
  Result<void> open(const WebSocketUrl& url, std::chrono::milliseconds time_limit) {
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    auto outcome_of = [&](std::string_view step,
                          const std::optional<beast::error_code>& outcome) -> Result<void> {
      if (!outcome) {
        return fail(fmt::format("websocket {}: no answer within {} ms", step, time_limit.count()));
      }
      if (*outcome) return fail(websocket_error(step, *outcome));
      return {};
    };

    tcp::resolver::results_type addresses;
    auto resolved = run_step(deadline, [&](auto done) {
      resolver_.async_resolve(
          url.host, std::to_string(url.port),
          [&addresses, done](const beast::error_code& ec, tcp::resolver::results_type found) {
            addresses = std::move(found);
            done(ec);
          });
    });
    if (auto step = outcome_of("resolve", resolved); !step) return step;
    tcp::socket& socket = beast::get_lowest_layer(ws_);
    auto connected =
        run_step(deadline, [&](auto done) { net::async_connect(socket, addresses, done); });
    if (auto step = outcome_of("connect", connected); !step) return step;
    enable_keepalive(socket);

    if constexpr (!std::is_same_v<NextLayer, tcp::socket>) {
      if (auto prepared = prepare_tls(ws_.next_layer().native_handle(), url.host); !prepared) {
        return prepared;
      }
      auto secured = run_step(deadline, [&](auto done) {
        ws_.next_layer().async_handshake(ssl::stream_base::client, done);
      });
      if (auto step = outcome_of("tls handshake", secured); !step) return step;
    }

    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(http::field::connection, "Upgrade");
      request.erase(http::field::user_agent);
    }));
    ws_.control_callback([this](websocket::frame_type type, beast::string_view payload) {
      if (type == websocket::frame_type::ping) {
        hold_control({WebSocketMessageKind::Ping, std::string(payload)});
      } else if (type == websocket::frame_type::pong) {
        hold_control({WebSocketMessageKind::Pong, std::string(payload)});
      }
    });
    auto upgraded = run_step(
        deadline, [&](auto done) { ws_.async_handshake(url.host_header(), url.target, done); });
    return outcome_of("handshake", upgraded);
  }

  ReadOutcome read() override {
    if (!controls_.empty()) return take_control();
    if (held_) {
      ReadOutcome outcome = std::move(*held_);
      held_.reset();
      return outcome;
    }
    if (finished_) return std::nullopt;

    ReadOutcome outcome = read_from_stream();
    // Pings and pongs seen while the message was read came before it on the wire.
    if (!controls_.empty()) {
      held_ = std::move(outcome);
      return take_control();
    }
    return outcome;
  }

 private:
  // Starts one operation through `start`, which hands it the completion handler, and runs the
  // context until the operation has completed or `deadline` has passed. Out of time, the
  // operation is stopped (the resolver cancelled, the socket closed) and its handler run before
  // this returns nothing. A host lookup under way cannot be interrupted: the stop waits for
  // the system resolver's own time-out.
  template <typename Start>
  std::optional<beast::error_code> run_step(std::chrono::steady_clock::time_point deadline,
                                            Start start) {
    std::optional<beast::error_code> outcome;
    start([&outcome](const beast::error_code& ec, auto&&...) { outcome = ec; });
    context_.restart();
    context_.run_until(deadline);
    if (outcome) return outcome;
    resolver_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    context_.restart();
    context_.run();
    return std::nullopt;
  }

  // Every ping has had its pong by the time it is reported, so the reports are only news. A
  // server may send pings without end while no message comes: only the latest few are kept.
  void hold_control(WebSocketMessage control) {
    if (controls_.size() >= kMostControlsHeld) controls_.pop_front();
    controls_.push_back(std::move(control));
  }

  ReadOutcome take_control() {
    WebSocketMessage message = std::move(controls_.front());
    controls_.pop_front();
    return message;
  }

  ReadOutcome read_from_stream() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      finished_ = true;
      if (ec == websocket::error::closed) {
        return WebSocketMessage{
            WebSocketMessageKind::Close,
            std::string(ws_.reason().reason.data(), ws_.reason().reason.size())};
      }
      if (ec == net::error::eof || ec == ssl::error::stream_truncated) return std::nullopt;
      return fail(websocket_error("read", ec));
    }
    const auto kind = ws_.got_text() ? WebSocketMessageKind::Text : WebSocketMessageKind::Binary;
    return WebSocketMessage{kind, beast::buffers_to_string(buffer.data())};
  }

  net::io_context context_;
  tcp::resolver resolver_{context_};
  std::unique_ptr<ssl::context> tls_;
  websocket::stream<NextLayer> ws_;
  std::deque<WebSocketMessage> controls_;
  std::optional<ReadOutcome> held_;
  bool finished_ = false;
};

}  // namespace

Result<std::unique_ptr<WebSocketConnection>> connect_websocket(
    std::string_view url, const WebSocketTrust& trust,
    std::chrono::milliseconds opening_time_limit) {
  auto parsed = parse_websocket_url(url);
  if (!parsed) return fail(Error("websocket: invalid URL", parsed.error()));

  if (parsed->secure) {
    auto tls = make_tls_context(trust);
    if (!tls) return std::unexpected(tls.error());
    auto connection = std::make_unique<BeastConnection<ssl::stream<tcp::socket>>>(std::move(*tls));
    if (auto opened = connection->open(*parsed, opening_time_limit); !opened)
      return std::unexpected(opened.error());
    return connection;
  }
  auto connection = std::make_unique<BeastConnection<tcp::socket>>();
  if (auto opened = connection->open(*parsed, opening_time_limit); !opened)
    return std::unexpected(opened.error());
  return connection;
}

}  // namespace tallyfern
