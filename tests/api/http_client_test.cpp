#include "api/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/fake_http_server.h"
#include "support/test_certificates.h"

namespace tallyfern {
namespace {

using testing::FakeHttpServer;
using testing::FakeTlsIdentity;
using testing::make_test_pki;
using testing::TestPki;
using testing::ScopedEnv;

TEST(HttpClient, BuiltInRootsAreCompiledIn) {
  const std::string_view roots = built_in_root_certificates();
  EXPECT_GT(roots.size(), 10'000u);
  EXPECT_NE(roots.find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
}

TEST(HttpClient, SendsTheFixedHeadersAndReturnsAnyStatus) {
  FakeHttpServer server;
  server.reply("GET", "/x", 418, "short and stout");
  HttpClient client;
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
  proxy.reply("POST", "http://service.invalid/v1/thing", 200, "via proxy");
  ScopedEnv http_proxy("http_proxy", proxy.base_url().c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

  HttpClient client;
  auto response = client.send(json_request("POST", "http://service.invalid/v1/thing", {{"a", 1}}));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "via proxy");
  EXPECT_EQ(proxy.requests().at(0).body, R"({"a":1})");
}

Result<HttpResponse> get_over_tls(const TestPki& pki, const HttpClientOptions& options) {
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
  const TestPki pki = make_test_pki("DNS:api.elsewhere.test");
  auto response = get_over_tls(pki, HttpClientOptions{pki.ca_cert_pem});
  EXPECT_FALSE(response);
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
  const Case cases[] = {
      {true, false, false},
      {false, false, true},
      {false, true, true},
      {true, true, true},
  };
  for (const Case& c : cases) {
    const auto server = [&](bool tls) {
      return tls ? std::make_unique<FakeHttpServer>(
                       FakeTlsIdentity{pki.server_cert_pem, pki.server_key_pem})
                 : std::make_unique<FakeHttpServer>();
    };
    auto from = server(c.from_tls);
    auto to = server(c.to_tls);
    testing::FakeReply redirect(307, "");
    redirect.headers.emplace_back("Location", to->base_url() + "/v1/auth/device/token");
    from->reply("POST", "/v1/auth/device/token", redirect);
    to->reply("POST", "/v1/auth/device/token", 200, R"({"access_token":"a"})");

    HttpClient client(HttpClientOptions{pki.ca_cert_pem});
    auto response = client.send(json_request("POST", from->base_url() + "/v1/auth/device/token",
                                             {{"device_token", "secret"}}));
    const std::string label = from->base_url() + " -> " + to->base_url();
    ASSERT_TRUE(response) << label << ": " << response.error().message();
    EXPECT_EQ(response->status, c.followed ? 200 : 307) << label;
    EXPECT_EQ(to->requests().size(), c.followed ? 1u : 0u) << label;
  }
}

TEST(HttpClient, JsonBodiesAreCompactWithSortedKeys) {
  const HttpRequest request =
      json_request("POST", "u", {{"zeta", 1}, {"alpha", {{"y", true}, {"b", nullptr}}}});
  EXPECT_EQ(*request.body, R"({"alpha":{"b":null,"y":true},"zeta":1})");
}

}  // namespace
}  // namespace tallyfern
