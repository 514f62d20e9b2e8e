/*
 * Tests realtime_services, which derives from the app state what a realtime task needs: a lookup
 * of the currently installed API client as a RealtimeAuth, the TLS trust roots and the
 * opening-handshake time limit. The lookup is live, so it reflects set_api_client calls made after
 * the services were built.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "api/api_client.h"
#include "realtime/fake_websocket_server.h"
#include "realtime/realtime_fakes.h"
#include "realtime/realtime_task.h"
#include "support/test_certificates.h"

namespace tallyfern {
namespace {

using testing::FakeWebSocketServer;
using testing::ServerStep;

TEST(RealtimeServices, SeeTheClientInstalledNow) {
  auto state = testing::make_test_state();
  const RealtimeServices services = realtime_services(state);
  EXPECT_EQ(services.installed_client(), nullptr);

  // Nothing listens on this port, so the token exchange fails fast and stays local.
  boost::asio::io_context context;
  // Binding to port 0 makes the OS pick a free port. After its number is read, the acceptor is
  // closed, leaving a port nothing listens on.
  boost::asio::ip::tcp::acceptor probe(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string base = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();

  set_api_client(*state, api_client_new(base + "/", "device-token"));
  auto auth = services.installed_client();
  ASSERT_NE(auth, nullptr);
  // The trailing slash passed to api_client_new does not appear in base_url().
  EXPECT_EQ(auth->base_url(), base);
  EXPECT_FALSE(auth->access_token().has_value());

  set_api_client(*state, nullptr);
  EXPECT_EQ(services.installed_client(), nullptr);
  EXPECT_EQ(auth->base_url(), base);  // a taken client outlives the sign-out
}

TEST(RealtimeServices, TrustTheBuiltInRootsOnly) {
  auto state = testing::make_test_state();
  const RealtimeServices services = realtime_services(state);
  EXPECT_NE(services.trust.root_certificates_pem.find("-----BEGIN CERTIFICATE-----"),
            std::string::npos);

  testing::TestCertificateAuthority private_root("Private root");
  // The fake presents a localhost certificate chained to a private root that is not among the
  // built-in roots, so connecting with `services.trust` must give no value.
  FakeWebSocketServer server({{ServerStep::close()}}, private_root.issue({"localhost"}, {}));
  const std::string url = "wss://localhost:" + std::to_string(server.port()) + "/";
  EXPECT_FALSE(connect_websocket(url, services.trust).has_value());
}

TEST(RealtimeServices, GiveTheOpeningTheHttpClientsThirtySeconds) {
  const RealtimeServices services = realtime_services(testing::make_test_state());
  EXPECT_EQ(services.opening_time_limit, std::chrono::seconds(30));
}

}  // namespace
}  // namespace tallyfern
