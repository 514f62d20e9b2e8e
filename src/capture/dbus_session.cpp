#include "capture/dbus_session.h"

#include <fmt/format.h>
#include <sys/socket.h>

namespace tallyfern {

std::string describe_gerror(const GError* error) {
  if (error == nullptr) return "unknown error";
  if (g_dbus_error_is_remote_error(error)) {
    GCharPtr name(g_dbus_error_get_remote_error(error));
    GErrorPtr copy(g_error_copy(error));
    g_dbus_error_strip_remote_error(copy.get());
    const std::string message = copy->message != nullptr ? copy->message : "";
    return fmt::format("{}: {}", name.get(), message.empty() ? "no details" : message);
  }
  return error->message != nullptr ? error->message : "unknown error";
}

PrivateMainContext::PrivateMainContext() : context_(g_main_context_new()) {
  g_main_context_push_thread_default(context_.get());
}

PrivateMainContext::~PrivateMainContext() {
  while (g_main_context_iteration(context_.get(), FALSE)) {
  }
  g_main_context_pop_thread_default(context_.get());
}

namespace {

// A cancellable that a timer on `context` cancels once `limit` has passed, for a step of the
// bus client that would otherwise wait as long as the bus client likes. The timer goes with
// the object.
class Deadline {
 public:
  Deadline(GMainContext* context, std::chrono::milliseconds limit)
      : limit_(limit),
        cancellable_(g_cancellable_new()),
        timer_(g_timeout_source_new(static_cast<guint>(limit.count()))) {
    g_source_set_callback(timer_.get(), expire, this, nullptr);
    g_source_attach(timer_.get(), context);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  bool passed() const { return g_cancellable_is_cancelled(cancellable_.get()); }

  // The bus's Hello call, which a connection makes while it initialises, heeds no cancellable
  // and waits for the bus client's own default of 25 s. Shutting the socket down when the time
  // is up ends that wait at once, as a bus that hung up would. A shutdown rather than a close:
  // the bus client's worker thread may be waiting to read the socket, and only a shutdown
  // wakes it.
  void shut_down_when_passed(GIOStream* stream) { stream_ = stream; }

  // The failure of a step under this deadline: "no answer within {} ms" once it has passed,
  // the bus client's own text otherwise.
  std::unexpected<Error> failure(GError* raw_error) const {
    GErrorPtr error(raw_error);
    if (passed()) return fail(fmt::format("no answer within {} ms", limit_.count()));
    return fail(describe_gerror(error.get()));
  }

 private:
  static gboolean expire(gpointer data) {
    auto* self = static_cast<Deadline*>(data);
    g_cancellable_cancel(self->cancellable_.get());
    if (self->stream_ != nullptr && G_IS_SOCKET_CONNECTION(self->stream_)) {
      GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(self->stream_));
      ::shutdown(g_socket_get_fd(socket), SHUT_RDWR);
    }
    return G_SOURCE_REMOVE;
  }

  std::chrono::milliseconds limit_;
  GObjectPtr<GCancellable> cancellable_;
  GSourcePtr timer_;
  GIOStream* stream_ = nullptr;
};

void keep_result(GObject*, GAsyncResult* result, gpointer slot) {
  static_cast<GObjectPtr<GAsyncResult>*>(slot)->reset(G_ASYNC_RESULT(g_object_ref(result)));
}

// Runs `context` until the step that reports to `slot` has finished.
GAsyncResult* wait_for(GMainContext* context, const GObjectPtr<GAsyncResult>& slot) {
  while (!slot) g_main_context_iteration(context, TRUE);
  return slot.get();
}

}  // namespace

Result<BusConnection> BusConnection::open(const DbusOptions& options,
                                          const PrivateMainContext& context) {
  GError* raw = nullptr;
  GCharPtr address;
  if (options.bus_address) {
    address.reset(g_strdup(options.bus_address->c_str()));
  } else {
    address.reset(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    if (address == nullptr) {
      GErrorPtr error(raw);
      return fail(describe_gerror(error.get()));
    }
  }
  // A bus may take the connection and then never answer the handshake or the Hello call that
  // follows it, neither of which has a time limit of its own: the opening runs on this
  // thread's private context, where a timer stops it once the limit passes. The socket is
  // connected here rather than by the connection itself so that the timer can reach it.
  Deadline deadline(context.get(), options.call_time_limit);
  GObjectPtr<GAsyncResult> connected;
  g_dbus_address_get_stream(address.get(), deadline.cancellable(), keep_result, &connected);
  GObjectPtr<GIOStream> stream(
      g_dbus_address_get_stream_finish(wait_for(context.get(), connected), nullptr, &raw));
  if (!stream) return deadline.failure(raw);
  deadline.shut_down_when_passed(stream.get());

  GObjectPtr<GAsyncResult> opened;
  g_dbus_connection_new(
      stream.get(), nullptr,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, deadline.cancellable(), keep_result, &opened);
  GObjectPtr<GDBusConnection> connection(
      g_dbus_connection_new_finish(wait_for(context.get(), opened), &raw));
  // A timer that fired just as the opening ended has shut the new connection's socket.
  if (!connection || deadline.passed()) return deadline.failure(raw);
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  return BusConnection(std::move(connection), context.get(), options.call_time_limit);
}

BusConnection::BusConnection(GObjectPtr<GDBusConnection> connection, GMainContext* context,
                             std::chrono::milliseconds call_time_limit)
    : connection_(std::move(connection)),
      context_(g_main_context_ref(context)),
      call_time_limit_(call_time_limit) {}

BusConnection::~BusConnection() {
  if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

Result<GObjectPtr<GDBusProxy>> make_proxy(const BusConnection& bus, const char* name,
                                          const char* path, const char* interface) {
  // The proxy asks the bus for the name's owner (and, for a name without one, to start its
  // service) with the bus client's own default of 25 s and no way to set another; a
  // cancellable under the call time limit bounds those calls instead.
  Deadline deadline(bus.context(), bus.call_time_limit());
  GObjectPtr<GAsyncResult> created;
  g_dbus_proxy_new(bus.get(),
                   static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                                G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
                   nullptr, name, path, interface, deadline.cancellable(), keep_result, &created);
  GError* raw = nullptr;
  GObjectPtr<GDBusProxy> proxy(g_dbus_proxy_new_finish(wait_for(bus.context(), created), &raw));
  if (!proxy) return deadline.failure(raw);
  return proxy;
}

Result<GVariantPtr> call_method(GDBusProxy* proxy, const char* method, GVariant* arguments,
                                const char* reply_type, std::chrono::milliseconds time_limit) {
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_proxy_call_sync(proxy, method, arguments, G_DBUS_CALL_FLAGS_NONE,
                                           static_cast<gint>(time_limit.count()), nullptr, &raw));
  if (!reply) {
    GErrorPtr error(raw);
    return fail(describe_gerror(error.get()));
  }
  if (!g_variant_is_of_type(reply.get(), G_VARIANT_TYPE(reply_type))) {
    return fail(fmt::format("method '{}' returned type '{}', but expected '{}'", method,
                            g_variant_get_type_string(reply.get()), reply_type));
  }
  return reply;
}

}  // namespace tallyfern
