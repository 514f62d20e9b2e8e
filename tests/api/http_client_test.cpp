/*
 * Exercises the HTTP client on its own, against fake services and raw loopback sockets. The checks
 * cover its fixed headers, concurrent use, plain proxies taken from the environment, and
 * certificate trust limited to the compiled-in roots plus an optional extra authority. They also
 * cover the rule that a redirect never leaves https for http. The largest case table fixes which
 * transport failures carry ErrorKind::ServiceUnreached, meaning the request never got an answer.
 * Small helpers build a TLS fake server, a short time limit, and raw peers that take a request and
 * then reset or answer in another protocol.
 */
#include "api/http_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/fake_http_server.h"
#include "support/test_certificates.h"
#include "support/unanswered_peers.h"

namespace tallyfern {
namespace {

using testing::FakeHttpServer;
using testing::FakeTlsIdentity;
using testing::make_test_pki;
using testing::TestPki;
using testing::ScopedEnv;

TEST(HttpClient, BuiltInRootsAreCompiledIn) {
  const std::string_view roots = built_in_root_certificates();
  // Well over one certificate's size, so a whole bundle of roots is built in rather than a single
  // one.
  EXPECT_GT(roots.size(), 10'000u);
  EXPECT_NE(roots.find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
}

TEST(HttpClient, SendsTheFixedHeadersAndReturnsAnyStatus) {
  FakeHttpServer server;
  server.reply("GET", "/x", 418, "short and stout");
  HttpClient client;
  // Fields in order: method, URL, extra headers, optional body. A 418 comes back as a response,
  // not an error; only transport failures are errors.
  auto response = client.send({"GET", server.base_url() + "/x", {{"X-Test", "1"}}, std::nullopt});
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 418);
  EXPECT_EQ(response->body, "short and stout");
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.header("user-agent"), "TallyfernTracker/0.1.20");
  EXPECT_EQ(sent.header("accept"), "*/*");
  EXPECT_EQ(sent.header("x-test"), "1");
}

TEST(HttpClient, ServesManyThreadsThroughOneSharedPool) {
  FakeHttpServer server;
  server.reply("POST", "/echo", 200, "ok");
  HttpClient client;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  // Six threads each send ten requests on one client, so all 60 must succeed without any thread
  // making its own client.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto response = client.send(json_request("POST", server.base_url() + "/echo", {{"i", i}}));
        if (response && response->status == 200) ++answered;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), 60);
}

TEST(HttpClient, RefusesUrlsWithoutAWebScheme) {
  HttpClient client;
  for (const char* url : {"api.tallyfern.invalid/v1/x", "file:///etc/passwd", "/v1/x", ""}) {
    auto response = client.send({"GET", url, {}, std::nullopt});
    ASSERT_FALSE(response) << url;
    EXPECT_NE(response.error().message().find("error sending request"), std::string::npos);
  }
}

TEST(HttpClient, PlainRequestsGoThroughTheProxyFromTheEnvironment) {
  FakeHttpServer proxy;
  // The proxy sees the absolute URL as the target. The .invalid host cannot resolve, so a reply
  // proves the request went through the proxy.
  proxy.reply("POST", "http://service.invalid/v1/thing", 200, "via proxy");
  ScopedEnv http_proxy("http_proxy", proxy.base_url().c_str());
  // Both spellings of no_proxy are set for this scope so that a value set outside the test cannot
  // exempt the host from the proxy.
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

  HttpClient client;
  auto response = client.send(json_request("POST", "http://service.invalid/v1/thing", {{"a", 1}}));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "via proxy");
  EXPECT_EQ(proxy.requests().at(0).body, R"({"a":1})");
}

Result<HttpResponse> get_over_tls(const TestPki& pki, const HttpClientOptions& options) {
  // The server presents the test authority's server certificate; the client's trust comes only
  // from `options`.
  FakeHttpServer server(FakeTlsIdentity{pki.server_cert_pem, pki.server_key_pem});
  server.reply("GET", "/v1/ping", 200, "pong");
  HttpClient client(options);
  return client.send({"GET", server.base_url() + "/v1/ping", {}, std::nullopt});
}

TEST(HttpClientTls, TrustsAnExtraAuthorityOnlyWhenGivenOne) {
  const TestPki pki = make_test_pki("IP:127.0.0.1,DNS:localhost");
  auto trusted = get_over_tls(pki, HttpClientOptions{pki.ca_cert_pem});
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->body, "pong");

  // The built-in roots alone (the system store is never consulted) refuse the private authority.
  auto untrusted = get_over_tls(pki, HttpClientOptions{});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message().find("error sending request"), std::string::npos);
}

TEST(HttpClientTls, RefusesACertificateForAnotherHost) {
  // Even with the authority trusted, the certificate names another host, so the hostname check
  // alone must refuse it.
  const TestPki pki = make_test_pki("DNS:api.elsewhere.test");
  auto response = get_over_tls(pki, HttpClientOptions{pki.ca_cert_pem});
  EXPECT_FALSE(response);
}

// Long enough for any loopback exchange, short enough to meet a silent peer quickly.
HttpClientOptions short_time_limit() {
  HttpClientOptions options;
  options.request_timeout = std::chrono::seconds(2);
  return options;
}

// Reads from the connection up to the end of a request's head.
void read_request_head(int connection) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
    // A closed or failed connection ends the read early with whatever arrived.
    if (got <= 0) return;
    head.append(buffer, static_cast<std::size_t>(got));
  }
}

// A GET to a loopback peer that takes the connection, reads the request and then does `act`.
Result<HttpResponse> get_from_raw_peer(const std::function<void(int connection)>& act) {
  const testing::LoopbackListener listener(1);
  HttpClient client(short_time_limit());
  // Sent from another thread because this thread must accept the connection and act on it; sending
  // inline would block forever.
  auto sending = std::async(std::launch::async, [&] {
    return client.send({"GET", listener.base_url() + "/x", {}, std::nullopt});
  });
  // Blocks until the client connects.
  const int connection = accept(listener.fd(), nullptr, nullptr);
  read_request_head(connection);
  act(connection);
  // After reset this close aborts the connection; after the other act it ends a connection that is
  // already drained.
  close(connection);
  // Waits for the client's result, which comes at the latest when the two-second limit runs out.
  return sending.get();
}

// A reset instead of an answer.
void reset(int connection) {
  // Lingering on with a zero timeout makes the later close drop the connection with a reset
  // instead of an orderly end.
  const linger abort_on_close{1, 0};
  setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

// A line that is not HTTP, and the end of the connection once the client has read it.
void answer_in_another_protocol(int connection) {
  const std::string line = "SSH-2.0-elsewhere\r\n";
  (void)send(connection, line.data(), line.size(), MSG_NOSIGNAL);
  // Ends the write side, so the client sees the line followed by end of stream.
  shutdown(connection, SHUT_WR);
  char buffer[256];
  // Drains until the client closes its side, so the client has read everything before the socket
  // is closed here.
  while (recv(connection, buffer, sizeof buffer, 0) > 0) {
  }
}

// A GET of "/silent" that the fake service takes and never answers, after `earlier` requests
// on the same client that it did answer.
Result<HttpResponse> get_unanswered(int earlier) {
  FakeHttpServer server;
  server.reply("GET", "/answered", 200, "ok");
  testing::Silence silence;
  server.handle("GET", "/silent", silence.handler());
  HttpClient client(short_time_limit());
  // Each answered request leaves a connection the client may keep and reuse for the silent
  // request.
  for (int i = 0; i < earlier; ++i) {
    EXPECT_TRUE(client.send({"GET", server.base_url() + "/answered", {}, std::nullopt}));
  }
  return client.send({"GET", server.base_url() + "/silent", {}, std::nullopt});
}

TEST(HttpClient, AFailureTheServiceNeverAnsweredIsMarkedSo) {
  const TestPki pki = make_test_pki("IP:127.0.0.1,DNS:localhost");
  struct Case {
    const char* failure;
    std::function<Result<HttpResponse>()> send;
    bool unreached;
  };
  // Every failure but the last is marked unreached; a reply in another protocol is still an answer
  // from the peer.
  const Case cases[] = {
      {"connection refused",
       [] {
         return HttpClient().send({"GET", testing::closed_base_url(), {}, std::nullopt});
       },
       true},
      {"name not resolved",
       [] {
         // A .invalid name never resolves.
         return HttpClient().send({"GET", "http://tallyfern-test.invalid/x", {}, std::nullopt});
       },
       true},
      {"no web scheme",
       [] {
         // A missing scheme counts as unreached as well, since nothing was sent.
         return HttpClient().send({"GET", "tallyfern.invalid/x", {}, std::nullopt});
       },
       true},
      {"TLS handshake fails", [&] { return get_over_tls(pki, HttpClientOptions{}); }, true},
      {"connection reset before any answer", [] { return get_from_raw_peer(reset); }, true},
      {"time-out while connecting",
       [] {
         // A listener whose queue is full, so connecting hangs until the two-second limit.
         testing::FullListener full;
         return HttpClient(short_time_limit()).send({"GET", full.base_url(), {}, std::nullopt});
       },
       true},
      {"time-out on a connection kept from an earlier answer", [] { return get_unanswered(1); },
       true},
      // Silence is no answer, even after the whole request went over a fresh connection: a
      // network that went away under it looks the same.
      {"time-out after the whole request went over a connection of its own",
       [] { return get_unanswered(0); }, true},
      {"a reply that is not HTTP", [] { return get_from_raw_peer(answer_in_another_protocol); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    auto response = c.send();
    ASSERT_FALSE(response);
    EXPECT_EQ(has_kind(response.error(), ErrorKind::ServiceUnreached), c.unreached)
        << response.error().message();
    // rfind at position 0 tests for a prefix: every failure message starts the same way, whatever
    // the cause.
    EXPECT_EQ(response.error().message().rfind("error sending request for url (", 0), 0u);
  }
}

// A redirect never takes a request that went out over https onto plain http, where its body (the
// device token, for the exchange) would travel in clear; the caller gets the redirect itself.
// Plain http may move to https, and each scheme may stay what it is.
TEST(HttpClientTls, NeverFollowsARedirectFromHttpsToHttp) {
  const TestPki pki = make_test_pki("IP:127.0.0.1,DNS:localhost");
  struct Case {
    bool from_tls;
    bool to_tls;
    bool followed;
  };
  // Only https to http stops the redirect; the other three pairs are followed.
  const Case cases[] = {
      {true, false, false},
      {false, false, true},
      {false, true, true},
      {true, true, true},
  };
  for (const Case& c : cases) {
    // Builds a TLS fake server from the test authority's certificate, or a plain one.
    const auto server = [&](bool tls) {
      return tls ? std::make_unique<FakeHttpServer>(
                       FakeTlsIdentity{pki.server_cert_pem, pki.server_key_pem})
                 : std::make_unique<FakeHttpServer>();
    };
    auto from = server(c.from_tls);
    auto to = server(c.to_tls);
    // A 307 keeps the method and body, so following it would resend the device token to the
    // Location target.
    testing::FakeReply redirect(307, "");
    redirect.headers.emplace_back("Location", to->base_url() + "/v1/auth/device/token");
    from->reply("POST", "/v1/auth/device/token", redirect);
    to->reply("POST", "/v1/auth/device/token", 200, R"({"access_token":"a"})");

    // Trusts the test authority, so TLS servers on either side are reachable and only the scheme
    // rule decides.
    HttpClient client(HttpClientOptions{pki.ca_cert_pem});
    auto response = client.send(json_request("POST", from->base_url() + "/v1/auth/device/token",
                                             {{"device_token", "secret"}}));
    const std::string label = from->base_url() + " -> " + to->base_url();
    ASSERT_TRUE(response) << label << ": " << response.error().message();
    // An unfollowed redirect is a successful response carrying the 307 itself.
    EXPECT_EQ(response->status, c.followed ? 200 : 307) << label;
    // No request reached the plain-http target, so the secret never travelled in clear.
    EXPECT_EQ(to->requests().size(), c.followed ? 1u : 0u) << label;
  }
}

TEST(HttpClient, JsonBodiesAreCompactWithSortedKeys) {
  const HttpRequest request =
      json_request("POST", "u", {{"zeta", 1}, {"alpha", {{"y", true}, {"b", nullptr}}}});
  // Keys are sorted at every level, and there is no whitespace between tokens.
  EXPECT_EQ(*request.body, R"({"alpha":{"b":null,"y":true},"zeta":1})");
}

}  // namespace
}  // namespace tallyfern
