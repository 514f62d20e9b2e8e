#pragma once

#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>

#include "capture/gio_handles.h"
#include "common/error.h"

namespace tallyfern {

struct DbusOptions {
  // The bus to talk to; nothing means the session bus named by the environment.
  std::optional<std::string> bus_address;
  // A bound on opening the connection, on making each proxy and on each method call, so a bus
  // or a service that never answers cannot hold the caller.
  std::chrono::milliseconds call_time_limit{10000};
};

// Makes a fresh main context this thread's default for as long as it lives, so everything the
// bus client schedules (signal deliveries, clean-ups) comes to this thread rather than to a
// loop the caller may not run. Declare it before the connection: on the way out it runs what
// is left, so nothing queued there is lost.
class PrivateMainContext {
 public:
  PrivateMainContext();
  ~PrivateMainContext();
  PrivateMainContext(const PrivateMainContext&) = delete;
  PrivateMainContext& operator=(const PrivateMainContext&) = delete;

  GMainContext* get() const { return context_.get(); }

 private:
  GMainContextPtr context_;
};

// A private connection to the session bus, closed when the handle goes.
class BusConnection {
 public:
  // Opens the connection within the options' time limit, running `context` (this thread's
  // default) while it waits. The connection keeps both for the steps that follow the opening.
  static Result<BusConnection> open(const DbusOptions& options, const PrivateMainContext& context);

  BusConnection(BusConnection&&) = default;
  BusConnection& operator=(BusConnection&&) = default;
  ~BusConnection();

  GDBusConnection* get() const { return connection_.get(); }
  GMainContext* context() const { return context_.get(); }
  std::chrono::milliseconds call_time_limit() const { return call_time_limit_; }

 private:
  BusConnection(GObjectPtr<GDBusConnection> connection, GMainContext* context,
                std::chrono::milliseconds call_time_limit);

  GObjectPtr<GDBusConnection> connection_;
  GMainContextPtr context_;
  std::chrono::milliseconds call_time_limit_;
};

// A proxy without property loading or signal wiring: a method-call target only. For a
// well-known name the proxy first asks the bus who owns it; that takes at most the
// connection's call time limit, running the connection's context while it waits.
Result<GObjectPtr<GDBusProxy>> make_proxy(const BusConnection& bus, const char* name,
                                          const char* path, const char* interface);

// Calls a method and checks the reply's type; error texts are the client's own.
Result<GVariantPtr> call_method(GDBusProxy* proxy, const char* method, GVariant* arguments,
                                const char* reply_type, std::chrono::milliseconds time_limit);

}  // namespace tallyfern
