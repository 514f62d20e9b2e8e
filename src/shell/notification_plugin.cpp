/*
 * Serves the notification operations. It answers the permission queries as granted at once, and
 * sends notify or show to the desktop's notification service over the session bus. The responder
 * is copied to the heap for the asynchronous D-Bus call and is freed in on_reply.
 */
#include <fmt/format.h>
#include <gio/gio.h>

#include "shell/gtk_handles.h"
#include "shell/plugin.h"

namespace tallyfern {

namespace {

// Shows notifications through the desktop's notification service on the session bus. The
// page is granted every notification operation; those a page would use are served here.
class NotificationPlugin final : public ShellPlugin {
 public:
  std::string_view name() const override { return "notification"; }

  // Returns false for operations this plugin does not serve, including granted ones such as cancel
  // or list_channels. A true result means the responder has been answered or will be.
  bool call(std::string_view operation, const nlohmann::json& args,
            const std::shared_ptr<Responder>& responder) override {
    if (operation == "is_permission_granted") {
      responder->resolve(true);
    } else if (operation == "request_permission" || operation == "permission_state") {
      responder->resolve("granted");
    } else if (operation == "notify" || operation == "show") {
      notify(args, responder);
    } else {
      return false;
    }
    return true;
  }

 private:
  static std::string text_arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return {};
    const auto value = args.find(key);
    return value != args.end() && value->is_string() ? value->get<std::string>() : std::string();
  }

  static void notify(const nlohmann::json& args, const std::shared_ptr<Responder>& responder) {
    const std::string title = text_arg(args, "title");
    const std::string body = text_arg(args, "body");
    // A missing, non-string or empty title is refused. The body falls back to empty the same way,
    // and an empty body is allowed.
    if (title.empty()) {
      responder->reject("invalid args `title` for command `notify`: expected a string");
      return;
    }
    gtk::ErrorOut error;
    // The bus is fetched synchronously, so this blocks the caller until the connection is
    // available.
    gtk::Object<GDBusConnection> bus =
        gtk::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) {
      responder->reject(fmt::format("notification: {}", error.message()));
      return;
    }
    const char* app_name = g_get_application_name();
    // The arguments follow the Notify signature: application name, replaces id 0 for a new
    // notification, an empty icon, summary, body, no actions, no hints, and a timeout of -1 for
    // the server's default.
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", app_name != nullptr ? app_name : "", 0u,
                                         "", title.c_str(), body.c_str(), nullptr, nullptr, -1);
    g_dbus_connection_call(bus.get(), "org.freedesktop.Notifications",
                           "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                           "Notify", parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, &on_reply, new std::shared_ptr<Responder>(responder));
  }

  // Takes back ownership of the responder copy, so it is freed on every path. The returned
  // notification id is not passed on; the page gets null.
  static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Responder>> responder(
        static_cast<std::shared_ptr<Responder>*>(data));
    gtk::ErrorOut error;
    gtk::Variant reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    if (!reply) {
      (*responder)->reject(fmt::format("notification: {}", error.message()));
      return;
    }
    (*responder)->resolve(nullptr);
  }
};

}  // namespace

std::unique_ptr<ShellPlugin> notification_plugin() {
  return std::make_unique<NotificationPlugin>();
}

}  // namespace tallyfern
