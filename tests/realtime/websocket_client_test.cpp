/*
 * Runs the WebSocket client against a scripted fake server on loopback. Each FakeWebSocketServer
 * takes one list of steps per incoming connection and plays it in order. It records the requests,
 * pongs and connection count that the tests then check. connect_websocket opens from a URL, and
 * connect_websocket_through tries a given list of addresses in order; both return either a
 * connection or an error whose text the tests compare exactly. The timing tests expect one time
 * limit to cover TCP connect, TLS and the upgrade, but not the open connection after it.
 */
#include "realtime/websocket_client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "realtime/fake_websocket_server.h"
#include "support/loopback_listeners.h"
#include "support/test_certificates.h"

namespace tallyfern {
namespace {

using testing::ConnectionScript;
using testing::FakeWebSocketServer;
using testing::ServerStep;
using testing::TestCertificateAuthority;
using Kind = WebSocketMessageKind;

// The token is already percent-encoded, so the request target that the server records can be
// compared with the exact text "/v1/realtime/ws?token=t%2B1".
std::string ws_url(std::uint16_t port, const std::string& host = "127.0.0.1",
                   const std::string& scheme = "ws") {
  return scheme + "://" + host + ":" + std::to_string(port) + "/v1/realtime/ws?token=t%2B1";
}

std::string ws_url(const FakeWebSocketServer& server, const std::string& host = "127.0.0.1",
                   const std::string& scheme = "ws") {
  return ws_url(server.port(), host, scheme);
}

// Reads until the connection is finished; the last entry is the Close, or none at an end.
std::vector<WebSocketMessage> read_all(WebSocketConnection& connection) {
  std::vector<WebSocketMessage> messages;
  for (;;) {
    auto message = connection.read();
    // The streamed error text is evaluated only when the expectation fails, so error() is never
    // called on a value that holds a message.
    EXPECT_TRUE(message.has_value()) << message.error().message();
    // Returns on an error as well as at the end, keeping whatever was read before it.
    if (!message || !*message) return messages;
    messages.push_back(**message);
    if ((*message)->kind == Kind::Close) return messages;
  }
}

// A port on which nothing listens: bound once for its number, then closed.
std::uint16_t closed_port() {
  boost::asio::io_context context;
  // Port 0 lets the kernel pick a free port. The acceptor closes when the function returns, so
  // nothing is listening on the number it gives back.
  boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(WebSocketClient, OpensWithExactlyTheHandshakeHeaders) {
  // Two connections, each scripted to close at once, so that their two handshakes can be compared.
  FakeWebSocketServer server({{ServerStep::close()}, {ServerStep::close()}});
  for (int i = 0; i < 2; ++i) {
    auto connection = connect_websocket(ws_url(server), {});
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    // Reading to the end lets the server finish each script before its requests are inspected.
    read_all(**connection);
  }

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/v1/realtime/ws?token=t%2B1");
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  // Sorting makes the check cover exactly this set of five header names, whatever order the client
  // writes them in.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Connection", "Host", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Upgrade"}));
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(request.header("Connection"), "Upgrade");
  EXPECT_EQ(request.header("Upgrade"), "websocket");
  EXPECT_EQ(request.header("Sec-WebSocket-Version"), "13");
  // Base64 of 16 bytes takes ceil(16 / 3) × 4 = 24 characters; the next line expects the second
  // handshake to use a different key.
  EXPECT_EQ(request.header("Sec-WebSocket-Key")->size(), 24u);  // 16 random bytes in Base64
  EXPECT_NE(request.header("Sec-WebSocket-Key"), requests[1].header("Sec-WebSocket-Key"));
}

TEST(WebSocketClient, ReadsEveryKindOfMessageAndAnswersPings) {
  // Each expect_pong makes the server wait for the client's answer to the preceding ping before it
  // plays the next step.
  FakeWebSocketServer server({{
      ServerStep::text("hello"),
      ServerStep::binary(std::string("\x00\x01", 2)),
      ServerStep::ping("are you there"),
      ServerStep::expect_pong(),
      ServerStep::ping(""),
      ServerStep::expect_pong(),
      ServerStep::text("after"),
      ServerStep::close(),
  }});
  auto connection = connect_websocket(ws_url(server), {});
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  const auto messages = read_all(**connection);

  // Pings, the empty one included, are both answered and handed to the reader; pongs never show up
  // among the messages.
  std::vector<std::pair<Kind, std::string>> seen;
  for (const auto& m : messages) seen.emplace_back(m.kind, m.payload);
  const std::vector<std::pair<Kind, std::string>> expected = {
      {Kind::Text, "hello"},         {Kind::Binary, std::string("\x00\x01", 2)},
      {Kind::Ping, "are you there"}, {Kind::Ping, ""},
      {Kind::Text, "after"},         {Kind::Close, ""},
  };
  EXPECT_EQ(seen, expected);
  // Each pong echoes its ping's payload, in order.
  EXPECT_EQ(server.pongs(), (std::vector<std::string>{"are you there", ""}));
  // Finished: further reads report the end.
  auto after = (*connection)->read();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

TEST(WebSocketClient, AFloodOfPingsIsAnsweredWithoutHoldingEveryReport) {
  // The server waits for every pong, so the client answers all 5000 pings while reporting far more
  // pings than the reader keeps.
  constexpr std::size_t kPings = 5000;
  std::vector<ServerStep> steps;
  for (std::size_t i = 0; i < kPings; ++i) {
    steps.push_back(ServerStep::ping(std::to_string(i)));
    steps.push_back(ServerStep::expect_pong());
  }
  steps.push_back(ServerStep::text("after"));
  steps.push_back(ServerStep::close());
  FakeWebSocketServer server({std::move(steps)});
  auto connection = connect_websocket(ws_url(server), {});
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  const auto messages = read_all(**connection);

  // Each ping had its pong; of the reports, only the latest few were kept, in their order.
  EXPECT_EQ(server.pongs().size(), kPings);
  // At least the text and the Close, and at most 16 ping reports in front of those two.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_LE(messages.size(), 16u + 2u);
  const std::size_t pings = messages.size() - 2;
  for (std::size_t i = 0; i < pings; ++i) {
    EXPECT_EQ(messages[i].kind, Kind::Ping);
    // The kept pings are the newest, in order. If 16 are kept, pings is 16 and the payloads run
    // from 5000 − 16 + 0 = "4984" to "4999".
    EXPECT_EQ(messages[i].payload, std::to_string(kPings - pings + i));
  }
  EXPECT_EQ(messages[pings].payload, "after");
  EXPECT_EQ(messages[pings + 1].kind, Kind::Close);
}

TEST(WebSocketClient, ReportsADroppedConnectionAsTheEnd) {
  // The server drops the connection without sending a Close frame.
  FakeWebSocketServer server({{ServerStep::text("one"), ServerStep::drop()}});
  auto connection = connect_websocket(ws_url(server), {});
  ASSERT_TRUE(connection.has_value());
  const auto messages = read_all(**connection);
  // A drop reads as the end, not as an error, so read_all stops after "one" without a failed
  // expectation.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].payload, "one");
}

TEST(WebSocketClient, FailsWhereNoWebSocketOpens) {
  // The server answers the upgrade with HTTP 403 instead of switching protocols.
  FakeWebSocketServer refusing({{ServerStep::refuse(403)}});
  auto refused = connect_websocket(ws_url(refusing), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("websocket handshake: "));

  // One URL reaches a port with no listener; the other two cannot be connected to at all, one for
  // its http scheme and one for a port above 65535.
  for (const std::string& url : {"ws://127.0.0.1:" + std::to_string(closed_port()) + "/x",
                                 std::string("http://h/x"), std::string("ws://h:99999/x")}) {
    auto failed = connect_websocket(url, {});
    EXPECT_FALSE(failed.has_value()) << url;
    // Error texts never repeat the URL, which carries the access token.
    if (!failed) {
      // "/x" is the path of every URL here, so finding it would mean the URL went into the
      // message.
      EXPECT_EQ(failed.error().message().find("/x"), std::string::npos);
    }
  }
}

// Each step of the opening, up to the end of the WebSocket handshake, counts against one time
// limit: a peer that takes the connection and then says nothing fails the attempt instead of
// holding it until the peer goes.
TEST(WebSocketClient, AnOpeningThatGetsNoAnswerFailsAtItsTimeLimit) {
  TestCertificateAuthority authority("Tallyfern test root");
  const WebSocketTrust trusted{authority.certificate_pem()};
  const std::chrono::milliseconds limit(200);

  // The expected error text shows that never_connects fails the attempt at the TCP connect stage
  // itself.
  testing::FullListener never_connects;
  testing::LoopbackListener says_nothing(8);  // the kernel takes connections; nobody reads
  // ignore_opening takes the connection and the upgrade request, as the request counts below
  // confirm, but never answers it.
  FakeWebSocketServer upgrade_unanswered({{ServerStep::ignore_opening()}});
  FakeWebSocketServer secure_upgrade_unanswered({{ServerStep::ignore_opening()}},
                                                authority.issue({}, {"127.0.0.1"}));
  struct Case {
    const char* name;
    std::string url;
    std::string error;
  };
  // Each error names the stage that was waiting (connect, tls handshake or the WebSocket
  // handshake) and the limit in milliseconds.
  const std::vector<Case> cases = {
      {"no connection", ws_url(never_connects.port()),
       "websocket connect: no answer within 200 ms"},
      {"silence after the connection", ws_url(says_nothing.port()),
       "websocket handshake: no answer within 200 ms"},
      {"silence after the connection, tls", ws_url(says_nothing.port(), "127.0.0.1", "wss"),
       "websocket tls handshake: no answer within 200 ms"},
      {"upgrade unanswered", ws_url(upgrade_unanswered),
       "websocket handshake: no answer within 200 ms"},
      {"upgrade unanswered, tls", ws_url(secure_upgrade_unanswered, "127.0.0.1", "wss"),
       "websocket handshake: no answer within 200 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = connect_websocket(c.url, trusted, limit);
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().message(), c.error);
  }
  // Both servers received the upgrade request, so those two failures came from the missing reply.
  EXPECT_EQ(upgrade_unanswered.requests().size(), 1u);
  EXPECT_EQ(secure_upgrade_unanswered.requests().size(), 1u);
}

// A host may stand for several addresses, of which the first may never answer (a broken IPv6
// route, a stale address): each address gets its turn within the opening's time limit, so the
// dead one costs a fraction of a second, not the connection.
TEST(WebSocketClient, EachAddressGetsItsTurnWithinTheTimeLimit) {
  TestCertificateAuthority authority("Tallyfern test root");
  const WebSocketTrust trusted{authority.certificate_pem()};
  const std::chrono::milliseconds limit(4000);
  // Addresses are IP literals with ports, so each case can put dead listeners in front of the
  // server.
  const auto at = [](std::uint16_t port) { return WebSocketAddress{"127.0.0.1", port}; };

  struct Case {
    const char* name;
    bool secure;
    std::vector<std::uint16_t> dead_ports;  // in front of the server's, in this order
  };
  testing::FullListener silent;
  testing::FullListener also_silent;
  // A closed port refuses at once, so the mixed case expects a refusal to move on to the next
  // address instead of ending the attempt.
  const std::uint16_t refusing = closed_port();
  const std::vector<Case> cases = {
      {"the first silent", false, {silent.port()}},
      {"the first silent, tls", true, {silent.port()}},
      {"silent, refused, silent", false, {silent.port(), refusing, also_silent.port()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing::ServerTls> tls;
    if (c.secure) tls = authority.issue({}, {"127.0.0.1"});
    FakeWebSocketServer server({{ServerStep::text("through a later address"), ServerStep::close()}},
                               tls);
    std::vector<WebSocketAddress> addresses;
    for (std::uint16_t port : c.dead_ports) addresses.push_back(at(port));
    addresses.push_back(at(server.port()));

    const auto started = std::chrono::steady_clock::now();
    auto connection = connect_websocket_through(
        ws_url(server, "127.0.0.1", c.secure ? "wss" : "ws"), addresses, trusted, limit);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    // The limit is 4000 ms in all, so finishing under 2000 ms shows that no silent address held
    // the whole limit.
    EXPECT_LT(took, limit / 2);
    const auto messages = read_all(**connection);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].payload, "through a later address");
    // No dead address reaches the server, so it counts exactly one connection.
    EXPECT_EQ(server.connections(), 1u);
  }
}

// The first address that answers is kept; the others get no attempt.
TEST(WebSocketClient, AnAnsweringFirstAddressIsTheOneUsed) {
  FakeWebSocketServer first({{ServerStep::text("first"), ServerStep::close()}});
  FakeWebSocketServer second({{ServerStep::text("second"), ServerStep::close()}});
  auto connection = connect_websocket_through(
      ws_url(first), {{"127.0.0.1", first.port()}, {"127.0.0.1", second.port()}}, {});
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  const auto messages = read_all(**connection);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].payload, "first");
  EXPECT_EQ(second.connections(), 0u);
}

// When no address connects, the opening fails as with one address: with the last refusal at
// once, or at the time limit when one of them is still silent.
TEST(WebSocketClient, FailsWhenNoAddressConnects) {
  const std::chrono::milliseconds limit(300);
  const std::uint16_t refusing = closed_port();
  const std::uint16_t also_refusing = closed_port();
  testing::FullListener silent;

  const auto started = std::chrono::steady_clock::now();
  // Both ports refuse and the limit is long; the attempt should fail well before half of it has
  // passed.
  auto refused = connect_websocket_through(ws_url(refusing),
                                           {{"127.0.0.1", refusing}, {"127.0.0.1", also_refusing}},
                                           {}, std::chrono::milliseconds(4000));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
  ASSERT_FALSE(refused.has_value());
  // The message carries the refusal's system error text, as for a single address.
  EXPECT_EQ(refused.error().message(), "websocket connect: Connection refused");

  auto unanswered = connect_websocket_through(
      ws_url(refusing), {{"127.0.0.1", refusing}, {"127.0.0.1", silent.port()}}, {}, limit);
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_EQ(unanswered.error().message(), "websocket connect: no answer within 300 ms");

  // An empty address list still fails at the connect stage.
  auto none = connect_websocket_through(ws_url(refusing), {}, {}, limit);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().message().starts_with("websocket connect: "));

  // This case expects a host name in the address list to be refused; addresses must be IP
  // literals.
  auto not_an_address = connect_websocket_through(ws_url(refusing), {{"localhost", refusing}}, {});
  ASSERT_FALSE(not_an_address.has_value());
}

// The time limit ends with the handshake: an open connection may stay quiet far longer.
TEST(WebSocketClient, AQuietOpenConnectionOutlivesTheOpeningsTimeLimit) {
  FakeWebSocketServer server({{
      ServerStep::run([] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); }),
      ServerStep::text("after a quiet while"),
      ServerStep::close(),
  }});
  auto connection = connect_websocket(ws_url(server), {}, std::chrono::milliseconds(200));
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  const auto messages = read_all(**connection);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].payload, "after a quiet while");
  EXPECT_EQ(messages[1].kind, Kind::Close);
}

TEST(WebSocketClient, GoesStraightToTheHostWhateverTheProxySettings) {
  FakeWebSocketServer server({{ServerStep::text("direct"), ServerStep::close()}});
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  const std::vector<const char*> variables = {"http_proxy", "https_proxy", "all_proxy",
                                              "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};
  // The last argument 1 overwrites any value already set; every variable points at a port with no
  // listener.
  for (const char* name : variables) setenv(name, dead_proxy.c_str(), 1);
  auto connection = connect_websocket(ws_url(server), {});
  // The variables are cleared before any ASSERT can return early, so they never leak into later
  // tests.
  for (const char* name : variables) unsetenv(name);

  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  const auto messages = read_all(**connection);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].payload, "direct");
}

TEST(WebSocketClient, TrustsOnlyTheGivenRootsAndChecksTheHostName) {
  TestCertificateAuthority authority("Tallyfern test root");
  TestCertificateAuthority stranger("Someone else");
  const WebSocketTrust trusted{authority.certificate_pem()};

  struct Case {
    const char* name;
    testing::ServerTls tls;
    std::string host;
    WebSocketTrust trust;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"name matches", authority.issue({"localhost"}, {}), "localhost", trusted, true},
      {"address matches", authority.issue({}, {"127.0.0.1"}), "127.0.0.1", trusted, true},
      {"unknown authority", stranger.issue({"localhost"}, {}), "localhost", trusted, false},
      {"no roots at all", authority.issue({"localhost"}, {}), "localhost", {}, false},
      {"another host's name", authority.issue({"other.test"}, {}), "localhost", trusted, false},
      {"name but not address", authority.issue({"localhost"}, {}), "127.0.0.1", trusted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWebSocketServer server({{ServerStep::text("secret"), ServerStep::close()}}, c.tls);
    auto connection = connect_websocket(ws_url(server, c.host, "wss"), c.trust);
    // Both branches of the ternary become a std::string, and the error text is read only when the
    // connection failed.
    ASSERT_EQ(connection.has_value(), c.connects)
        << (connection ? "" : connection.error().message());
    if (!connection) continue;
    const auto messages = read_all(**connection);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].payload, "secret");
  }
}

}  // namespace
}  // namespace tallyfern
