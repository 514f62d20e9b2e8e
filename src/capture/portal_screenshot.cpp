#include <fmt/format.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "capture/desktop_services.h"

namespace tallyfern {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";

// The blocking sequence of "Response" messages: signals queue up here, with the request path
// each came on, as the thread's context dispatches them; the sequence ends when the connection
// closes.
struct ResponseQueue {
  struct Response {
    std::string path;
    GVariantPtr body;
  };
  std::deque<Response> responses;
  bool closed = false;

  static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                        const gchar*, GVariant* parameters, gpointer self) {
    static_cast<ResponseQueue*>(self)->responses.push_back(
        {path != nullptr ? path : "", GVariantPtr(g_variant_ref(parameters))});
  }
  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
    static_cast<ResponseQueue*>(self)->closed = true;
  }
};

// Keeps a signal subscription for exactly as long as it lives.
class Subscription {
 public:
  Subscription(GDBusConnection* connection, guint id) : connection_(connection), id_(id) {}
  ~Subscription() {
    if (id_ != 0) g_dbus_connection_signal_unsubscribe(connection_, id_);
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  GDBusConnection* connection_;
  guint id_;
};

class ClosedHandler {
 public:
  ClosedHandler(GDBusConnection* connection, ResponseQueue* queue)
      : connection_(connection),
        id_(g_signal_connect(connection, "closed", G_CALLBACK(ResponseQueue::on_closed), queue)) {}
  ~ClosedHandler() { g_signal_handler_disconnect(connection_, id_); }
  ClosedHandler(const ClosedHandler&) = delete;
  ClosedHandler& operator=(const ClosedHandler&) = delete;

 private:
  GDBusConnection* connection_;
  gulong id_;
};

GVariant* screenshot_options(const std::string& handle_token) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token",
                        g_variant_new_string(handle_token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(FALSE));
  return g_variant_new("(sa{sv})", "", &options);
}

Result<std::string> read_response(GVariant* body) {
  if (!g_variant_is_of_type(body, G_VARIANT_TYPE("(ua{sv})"))) {
    return fail(fmt::format("bad response: body has type '{}', but expected '(ua{{sv}})'",
                            g_variant_get_type_string(body)));
  }
  guint32 code = 0;
  GVariant* raw_results = nullptr;
  g_variant_get(body, "(u@a{sv})", &code, &raw_results);
  GVariantPtr results(raw_results);
  if (code == 1) return fail("screenshot permission denied");
  if (code != 0) return fail(fmt::format("request ended (code {})", code));
  GVariantPtr uri(g_variant_lookup_value(results.get(), "uri", nullptr));
  if (!uri) return fail("response carried no uri");
  if (!g_variant_is_of_type(uri.get(), G_VARIANT_TYPE_STRING)) {
    return fail(fmt::format("uri: expected a string, found a value of type '{}'",
                            g_variant_get_type_string(uri.get())));
  }
  return std::string(g_variant_get_string(uri.get(), nullptr));
}

}  // namespace

std::string portal_request_path(std::string_view unique_name, std::uint32_t pid) {
  std::string sender(
      unique_name.substr(std::min(unique_name.find_first_not_of(':'), unique_name.size())));
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/tallyfern_{}", sender, pid);
}

Result<std::string> portal_screenshot(const DbusOptions& options) {
  PrivateMainContext context;  // before the connection, so its signals come to this thread
  auto bus = BusConnection::open(options, context);
  if (!bus) return fail(fmt::format("session bus: {}", bus.error().message()));
  const gchar* unique_name = g_dbus_connection_get_unique_name(bus->get());
  if (unique_name == nullptr || *unique_name == '\0') return fail("no unique bus name");

  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::string handle_token = fmt::format("tallyfern_{}", pid);
  const std::string request_path = portal_request_path(unique_name, pid);

  auto request =
      make_proxy(*bus, kPortalName, request_path.c_str(), "org.freedesktop.portal.Request");
  if (!request) return fail(fmt::format("request proxy: {}", request.error().message()));

  // Subscribed before the request goes out: the match rule reaches the bus ahead of the call,
  // so an answer sent at once is queued, not missed. Only the portal's own name may answer.
  // The rule takes every request path, because a portal may answer on a handle of its own
  // choosing (one that ignores the token) and may do so before its reply to the call arrives;
  // answers on paths that are not this request's are skipped below.
  ResponseQueue queue;
  ClosedHandler closed_handler(bus->get(), &queue);
  const guint subscription_id = g_dbus_connection_signal_subscribe(
      bus->get(), kPortalName, "org.freedesktop.portal.Request", "Response", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, ResponseQueue::on_signal, &queue, nullptr);
  if (subscription_id == 0) return fail("subscribe: the bus refused the subscription");
  Subscription subscription(bus->get(), subscription_id);

  auto screenshot = make_proxy(*bus, kPortalName, "/org/freedesktop/portal/desktop",
                               "org.freedesktop.portal.Screenshot");
  if (!screenshot) return fail(fmt::format("screenshot proxy: {}", screenshot.error().message()));

  auto reply = call_method(screenshot->get(), "Screenshot", screenshot_options(handle_token), "(o)",
                           options.call_time_limit);
  if (!reply) return fail(fmt::format("call: {}", reply.error().message()));
  const gchar* handle = nullptr;
  g_variant_get(reply->get(), "(&o)", &handle);

  // The answer is the first "Response" on either the path built from our token or the handle
  // the portal returned; waiting on the first alone would miss the answer of a portal that
  // chose its own handle and leave the attempt hanging until the caller gives up.
  auto belongs_to_this_request = [&](const std::string& path) {
    return path == request_path || path == handle;
  };
  while (true) {
    while (!queue.responses.empty() && !belongs_to_this_request(queue.responses.front().path)) {
      queue.responses.pop_front();
    }
    if (!queue.responses.empty() || queue.closed) break;
    g_main_context_iteration(context.get(), TRUE);
  }
  if (queue.responses.empty()) return fail("portal closed without a response");
  return read_response(queue.responses.front().body.get());
}

}  // namespace tallyfern
