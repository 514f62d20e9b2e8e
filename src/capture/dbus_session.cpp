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

// What the timer needs to stop an opening that has run out of time.
struct Opening {
  GCancellable* cancellable;
  GIOStream* stream = nullptr;  // once the socket is connected
};

gboolean stop_opening(gpointer data) {
  auto* opening = static_cast<Opening*>(data);
  g_cancellable_cancel(opening->cancellable);
  // The bus's Hello call, which the connection makes while it initialises, heeds no
  // cancellable and waits for the bus client's own default of 25 s. Shutting the socket down
  // ends that wait at once, as a bus that hung up would. A shutdown rather than a close: the
  // bus client's worker thread may be waiting to read the socket, and only a shutdown wakes it.
  if (opening->stream != nullptr && G_IS_SOCKET_CONNECTION(opening->stream)) {
    GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(opening->stream));
    ::shutdown(g_socket_get_fd(socket), SHUT_RDWR);
  }
  return G_SOURCE_REMOVE;
}

void keep_result(GObject*, GAsyncResult* result, gpointer slot) {
  static_cast<GObjectPtr<GAsyncResult>*>(slot)->reset(G_ASYNC_RESULT(g_object_ref(result)));
}

// Runs `context` until the step that reports to `slot` has finished.
GAsyncResult* wait_for(const PrivateMainContext& context, const GObjectPtr<GAsyncResult>& slot) {
  while (!slot) g_main_context_iteration(context.get(), TRUE);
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
  GObjectPtr<GCancellable> cancellable(g_cancellable_new());
  Opening opening{cancellable.get()};
  GSourcePtr timer(g_timeout_source_new(static_cast<guint>(options.call_time_limit.count())));
  g_source_set_callback(timer.get(), stop_opening, &opening, nullptr);
  g_source_attach(timer.get(), context.get());
  auto failure = [&](GError* raw_error) {
    GErrorPtr error(raw_error);
    if (g_cancellable_is_cancelled(cancellable.get())) {
      return fail(fmt::format("no answer within {} ms", options.call_time_limit.count()));
    }
    return fail(describe_gerror(error.get()));
  };

  GObjectPtr<GAsyncResult> connected;
  g_dbus_address_get_stream(address.get(), cancellable.get(), keep_result, &connected);
  GObjectPtr<GIOStream> stream(
      g_dbus_address_get_stream_finish(wait_for(context, connected), nullptr, &raw));
  if (!stream) return failure(raw);
  opening.stream = stream.get();

  GObjectPtr<GAsyncResult> opened;
  g_dbus_connection_new(
      stream.get(), nullptr,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable.get(), keep_result, &opened);
  GObjectPtr<GDBusConnection> connection(
      g_dbus_connection_new_finish(wait_for(context, opened), &raw));
  // A timer that fired just as the opening ended has shut the new connection's socket.
  if (!connection || g_cancellable_is_cancelled(cancellable.get())) return failure(raw);
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  return BusConnection(std::move(connection));
}

BusConnection::~BusConnection() {
  if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

Result<GObjectPtr<GDBusProxy>> make_proxy(const BusConnection& bus, const char* name,
                                          const char* path, const char* interface) {
  GError* raw = nullptr;
  GObjectPtr<GDBusProxy> proxy(
      g_dbus_proxy_new_sync(bus.get(),
                            static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                                         G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
                            nullptr, name, path, interface, nullptr, &raw));
  if (!proxy) {
    GErrorPtr error(raw);
    return fail(describe_gerror(error.get()));
  }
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
