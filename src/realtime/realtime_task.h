#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/app_handle.h"
#include "main/app_state.h"
#include "realtime/realtime_auth.h"
#include "realtime/sleeper.h"
#include "realtime/websocket_client.h"

namespace tallyfern {

// What the realtime task reaches outside itself. `realtime_services` gives the program's own.
struct RealtimeServices {
  // The client installed now, or null while the device is not paired.
  std::function<std::shared_ptr<RealtimeAuth>()> installed_client;
  WebSocketTrust trust;
  std::shared_ptr<Sleeper> sleeper;
  // Only tests shorten it, to meet a silent server quickly.
  std::chrono::milliseconds opening_time_limit = kWebSocketOpeningTimeLimit;
};

// The program's services: the `ApiClient` of `state`, the built-in root authorities, real sleep.
RealtimeServices realtime_services(std::shared_ptr<AppState> state);

// Keeps one WebSocket connection to the service's realtime endpoint and turns what it pushes
// into local state and page events. Failed token requests and connection attempts (an opening
// that runs out of time included) wait a back-off of 2 seconds doubling up to 60; an open
// connection that ends is followed by a fixed 2 seconds; every connection after the first one
// announces itself to the page, which then reloads what it shows.
class RealtimeTask {
 public:
  static constexpr std::chrono::seconds kFirstBackoff{2};
  static constexpr std::chrono::seconds kMaxBackoff{60};
  static constexpr std::chrono::seconds kLookAgain{2};
  static constexpr std::chrono::seconds kPauseAfterConnection{2};

  RealtimeTask(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
               RealtimeServices services);

  // One turn: look for a client, ask for a token, connect, read until the connection ends, and
  // the wait that follows. Nothing is kept from one turn to the next but the back-off and
  // whether a connection has been made before. An exception that escapes the turn is dropped
  // like a failed connection: the back-off wait follows and the next turn starts over.
  void run_turn();

  // Turns until the process ends.
  [[noreturn]] void run_forever();

 private:
  void turn();
  void wait_backoff();
  void read_until_end(WebSocketConnection& connection);

  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<AppState> state_;
  RealtimeServices services_;
  std::chrono::seconds backoff_ = kFirstBackoff;
  bool had_connection_ = false;
};

// The body of the realtime task with the program's services. Never returns.
[[noreturn]] void realtime_loop(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

// Starts `realtime_loop` on a thread of its own for the life of the process.
void start_realtime_task(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);

}  // namespace tallyfern
