#include "realtime/realtime_task.h"

#include <algorithm>
#include <utility>

#include "common/task.h"
#include "realtime/realtime_message.h"
#include "realtime/realtime_url.h"

namespace tallyfern {

RealtimeTask::RealtimeTask(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                           RealtimeServices services)
    : app_(std::move(app)), state_(std::move(state)), services_(std::move(services)) {}

void RealtimeTask::run_turn() {
  if (run_task_step([this] { turn(); })) wait_backoff();
}

void RealtimeTask::turn() {
  std::shared_ptr<RealtimeAuth> client = services_.installed_client();
  if (!client) {
    services_.sleeper->sleep_for(kLookAgain);
    return;
  }

  // Failures are dropped on purpose: the sync loop reports an expired pairing, and a service
  // that cannot be reached only delays events the page can also fetch itself.
  Result<std::string> token = client->access_token();
  if (!token) {
    wait_backoff();
    return;
  }
  auto connection = connect_websocket(realtime_url(client->base_url(), *token), services_.trust,
                                      services_.opening_time_limit);
  if (!connection) {
    wait_backoff();
    return;
  }

  backoff_ = kFirstBackoff;
  if (had_connection_) {
    // The page missed whatever happened while the socket was down and reloads its data.
    emit_rt_event(*app_, nlohmann::json{{"type", "event"}, {"action", "__reconnected"}});
  }
  had_connection_ = true;

  read_until_end(**connection);
  connection->reset();
  services_.sleeper->sleep_for(kPauseAfterConnection);
}

void RealtimeTask::run_forever() {
  for (;;) run_turn();
}

void RealtimeTask::wait_backoff() {
  services_.sleeper->sleep_for(backoff_);
  backoff_ = std::min(backoff_ * 2, kMaxBackoff);
}

void RealtimeTask::read_until_end(WebSocketConnection& connection) {
  for (;;) {
    auto message = connection.read();
    if (!message || !*message) return;  // read error or end of stream
    switch ((*message)->kind) {
      case WebSocketMessageKind::Text:
        handle_realtime_message(*app_, *state_, (*message)->payload);
        break;
      case WebSocketMessageKind::Close: return;
      // The connection has already answered a ping with its pong; binary and pong carry
      // nothing for us.
      case WebSocketMessageKind::Ping:
      case WebSocketMessageKind::Pong:
      case WebSocketMessageKind::Binary: break;
    }
  }
}

void realtime_loop(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  RealtimeServices services = realtime_services(state);
  RealtimeTask task(std::move(app), std::move(state), std::move(services));
  task.run_forever();
}

void start_realtime_task(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state) {
  spawn_task("realtime", [app = std::move(app), state = std::move(state)]() mutable {
    realtime_loop(std::move(app), std::move(state));
  });
}

}  // namespace tallyfern
