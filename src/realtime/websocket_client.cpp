#include "realtime/websocket_client.h"

#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <vector>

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

// How long an address may go without an answer before the next address gets its turn too: the
// connection attempt delay that RFC 8305 (Happy Eyeballs) recommends.
constexpr std::chrono::milliseconds kNextAddressAfter{250};

// Connects to the addresses of a host, each in its turn, in their order. The first address gets
// an attempt at once; the next one gets its own as soon as the one before has failed (refused,
// unreachable) or has had no answer within the patience, and the attempts under way go on
// meanwhile. The first attempt that connects wins and the others are dropped. An address that
// never answers so costs the patience instead of the opening's whole time limit, and a slow
// one that answers in the end may still win.
class AddressTurns {
 public:
  AddressTurns(net::io_context& context, std::vector<tcp::endpoint> addresses,
               std::chrono::steady_clock::duration patience)
      : context_(context),
        addresses_(std::move(addresses)),
        patience_(patience),
        next_turn_(context) {}
  AddressTurns(const AddressTurns&) = delete;
  AddressTurns& operator=(const AddressTurns&) = delete;

  // Starts the first attempt. `done` is called once: with success when an attempt has
  // connected (`take` gives its socket), or with the error of the last attempt that failed when
  // all have failed. It is not called after `stop`.
  void start(std::function<void(const beast::error_code&)> done) {
    done_ = std::move(done);
    last_error_ = net::error::not_found;  // no address at all
    take_next_turn();
  }

  // Stops every attempt under way. Their handlers still have to run on the context.
  void stop() {
    finished_ = true;
    next_turn_.cancel();
    for (tcp::socket& socket : attempts_) {
      beast::error_code ignored;
      socket.close(ignored);
    }
  }

  tcp::socket take() { return std::move(*connected_); }

 private:
  void take_next_turn() {
    while (next_ < addresses_.size()) {
      const tcp::endpoint& address = addresses_[next_++];
      tcp::socket& socket = attempts_.emplace_back(context_);
      beast::error_code opened;
      socket.open(address.protocol(), opened);
      if (opened) {  // say, IPv6 without IPv6 on this machine: the next address at once
        last_error_ = opened;
        continue;
      }
      ++under_way_;
      socket.async_connect(
          address, [this, &socket](const beast::error_code& ec) { attempt_ended(socket, ec); });
      if (next_ < addresses_.size()) {
        next_turn_.expires_after(patience_);
        next_turn_.async_wait([this, turn = next_](const beast::error_code& ec) {
          // A turn already given (the attempt before failed first) is not given again.
          if (!ec && !finished_ && next_ == turn) take_next_turn();
        });
      }
      return;
    }
    if (under_way_ == 0) finish(last_error_);
  }

  void attempt_ended(tcp::socket& socket, const beast::error_code& ec) {
    --under_way_;
    if (finished_) return;
    if (!ec) {
      connected_.emplace(std::move(socket));
      finish(ec);
      return;
    }
    last_error_ = ec;
    beast::error_code ignored;
    socket.close(ignored);
    take_next_turn();
  }

  void finish(const beast::error_code& ec) {
    stop();
    done_(ec);
  }

  net::io_context& context_;
  std::vector<tcp::endpoint> addresses_;
  std::chrono::steady_clock::duration patience_;
  net::steady_timer next_turn_;
  std::deque<tcp::socket> attempts_;  // a deque keeps each socket in place for its handler
  std::size_t next_ = 0;
  std::size_t under_way_ = 0;
  beast::error_code last_error_;
  std::optional<tcp::socket> connected_;
  bool finished_ = false;
  std::function<void(const beast::error_code&)> done_;
};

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
  // deadline; the reads that follow are blocking and have no deadline. `given_addresses`, when
  // there are any, are tried in place of the addresses the host resolves to.
  Result<void> open(const WebSocketUrl& url, std::chrono::milliseconds time_limit,
                    std::optional<std::vector<tcp::endpoint>> given_addresses) {
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    auto outcome_of = [&](std::string_view step,
                          const std::optional<beast::error_code>& outcome) -> Result<void> {
      if (!outcome) {
        return fail(fmt::format("websocket {}: no answer within {} ms", step, time_limit.count()));
      }
      if (*outcome) return fail(websocket_error(step, *outcome));
      return {};
    };

    std::vector<tcp::endpoint> addresses;
    if (given_addresses) {
      addresses = std::move(*given_addresses);
    } else {
      auto resolved = run_step(deadline, [&](auto done) {
        resolver_.async_resolve(
            url.host, std::to_string(url.port),
            [&addresses, done](const beast::error_code& ec, tcp::resolver::results_type found) {
              for (const auto& entry : found) addresses.push_back(entry.endpoint());
              done(ec);
            });
      });
      if (auto step = outcome_of("resolve", resolved); !step) return step;
    }

    // Every address gets its turn before the deadline, however many there are.
    using Clock = std::chrono::steady_clock;
    const Clock::duration left = std::max(deadline - Clock::now(), Clock::duration::zero());
    const auto count = static_cast<Clock::rep>(std::max<std::size_t>(addresses.size(), 1));
    const Clock::duration patience = std::min<Clock::duration>(kNextAddressAfter, left / count);
    AddressTurns turns(context_, std::move(addresses), patience);
    auto connected = run_step(
        deadline, [&](auto done) { turns.start(done); }, [&] { turns.stop(); });
    // The attempts that lost, or that were under way when the time ran out, end here.
    turns.stop();
    context_.restart();
    context_.run();
    if (auto step = outcome_of("connect", connected); !step) return step;
    tcp::socket& socket = beast::get_lowest_layer(ws_);
    socket = turns.take();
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
  // operation is stopped by `stop` and its handler run before this returns nothing. A host
  // lookup under way cannot be interrupted: the stop waits for the system resolver's own
  // time-out.
  template <typename Start, typename Stop>
  std::optional<beast::error_code> run_step(std::chrono::steady_clock::time_point deadline,
                                            Start start, Stop stop) {
    std::optional<beast::error_code> outcome;
    start([&outcome](const beast::error_code& ec, auto&&...) { outcome = ec; });
    context_.restart();
    context_.run_until(deadline);
    if (outcome) return outcome;
    stop();
    context_.restart();
    context_.run();
    return std::nullopt;
  }

  // As above, the operation stopped by cancelling the resolver and closing the socket.
  template <typename Start>
  std::optional<beast::error_code> run_step(std::chrono::steady_clock::time_point deadline,
                                            Start start) {
    return run_step(deadline, std::move(start), [this] {
      resolver_.cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
    });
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

// Opens a connection to `url`, through `addresses` when there are any, else through the
// addresses its host resolves to.
Result<std::unique_ptr<WebSocketConnection>> open_websocket(
    std::string_view url, const WebSocketTrust& trust, std::chrono::milliseconds opening_time_limit,
    std::optional<std::vector<tcp::endpoint>> addresses) {
  auto parsed = parse_websocket_url(url);
  if (!parsed) return fail(Error("websocket: invalid URL", parsed.error()));

  if (parsed->secure) {
    auto tls = make_tls_context(trust);
    if (!tls) return std::unexpected(tls.error());
    auto connection = std::make_unique<BeastConnection<ssl::stream<tcp::socket>>>(std::move(*tls));
    if (auto opened = connection->open(*parsed, opening_time_limit, std::move(addresses)); !opened)
      return std::unexpected(opened.error());
    return connection;
  }
  auto connection = std::make_unique<BeastConnection<tcp::socket>>();
  if (auto opened = connection->open(*parsed, opening_time_limit, std::move(addresses)); !opened)
    return std::unexpected(opened.error());
  return connection;
}

}  // namespace

Result<std::unique_ptr<WebSocketConnection>> connect_websocket(
    std::string_view url, const WebSocketTrust& trust,
    std::chrono::milliseconds opening_time_limit) {
  return open_websocket(url, trust, opening_time_limit, std::nullopt);
}

Result<std::unique_ptr<WebSocketConnection>> connect_websocket_through(
    std::string_view url, const std::vector<WebSocketAddress>& addresses,
    const WebSocketTrust& trust, std::chrono::milliseconds opening_time_limit) {
  std::vector<tcp::endpoint> endpoints;
  for (const WebSocketAddress& address : addresses) {
    beast::error_code ec;
    const auto ip = net::ip::make_address(address.ip, ec);
    if (ec) return fail("websocket: invalid address");
    endpoints.emplace_back(ip, address.port);
  }
  return open_websocket(url, trust, opening_time_limit, std::move(endpoints));
}

}  // namespace tallyfern
