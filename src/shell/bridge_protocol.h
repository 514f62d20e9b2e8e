#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "commands/command_call.h"
#include "common/error.h"

namespace tallyfern {

// The name of the script message handler the page's bridge posts to.
inline constexpr const char* kBridgeHandlerName = "tallyfern";

// Native side of event delivery: the function body run in the page with two string
// arguments, `event` and `payload` (JSON text that the page parses). Nothing of the payload
// is ever part of script text.
inline constexpr std::string_view kDeliverEventBody =
    "window.__TALLYFERN_DELIVER__(event, payload);";

// The user script injected at document start. It defines
//   window.__TALLYFERN__ = { invoke(cmd, args): Promise, listen(event, handler): unlisten }
std::string_view bridge_script();

// One call of the page: a command or plugin name and its arguments.
struct BridgeRequest {
  std::string name;
  CommandArgs arguments;
};

// Reads the text the bridge posts: {"cmd": text, "args": value} or {"cmd": text, "bytes": [..]}.
Result<BridgeRequest> parse_bridge_message(std::string_view text);

// The reply text the bridge turns into a resolved or rejected promise.
std::string success_reply_text(const nlohmann::ordered_json& value);
std::string error_reply_text(std::string_view message);

// An event payload as the JSON text handed to the page (invalid UTF-8 replaced, never thrown).
std::string event_payload_text(const nlohmann::json& payload);

// The reply to a name that is neither a command nor a shell operation.
std::string command_not_found(std::string_view name);

}  // namespace tallyfern
