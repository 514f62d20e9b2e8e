#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
//   window.__TALLYFERN__ = { invoke(cmd, args): Promise, invokeAll([[cmd, args], ...]): Promise,
//                            listen(event, handler): unlisten }
std::string_view bridge_script();

// One call of the page: a command or plugin name and its arguments.
struct BridgeRequest {
  std::string name;
  CommandArgs arguments;
  // The tag of the earlier reply to this same call that the page still holds, if any.
  std::optional<std::uint64_t> page_holds;
  // Tells calls apart for the reply cache; empty for a call that is never cached (bytes).
  std::string cache_key;
};

// Reads the text the bridge posts: {"cmd": text, "args": value} or {"cmd": text, "bytes": [..]},
// either one with "have": tag when the page holds an earlier reply to the same call.
Result<BridgeRequest> parse_bridge_message(std::string_view text);

// What one message of the page asks for: one call, or several calls that travel together
//   {"calls": [{"cmd": text, "args": value, "have": tag}, ...]}
// and are answered together, by the JSON array of their replies in the same order. They run in
// that order, each once the one before it has succeeded; a call after a failure does not run and
// is answered with an error. The page polls two commands every second; together they cost one
// round trip instead of two.
struct BridgeCalls {
  std::vector<BridgeRequest> requests;
  bool together = false;
};
inline constexpr std::size_t kMaxCallsTogether = 8;
Result<BridgeCalls> parse_bridge_calls(std::string_view text);
std::string replies_together_text(const std::vector<std::string>& reply_texts);

// The reply texts the bridge turns into a resolved or rejected promise:
//   {"ok":true,"value":V}          a value
//   {"ok":true,"tag":N,"value":V}  a value the page may keep under tag N
//   {"ok":true,"same":N}           the value the page keeps under tag N, unchanged
//   {"ok":true,"tag":N,"from":H,"reuse":[..],"fresh":[..]}
//                                  a list the page may keep under tag N, made from the list it
//                                  keeps under tag H: element i is that list's element reuse[i],
//                                  or, where reuse[i] is -1, the next element of `fresh`
//   {"ok":false,"error":"text"}    a failure
std::string value_reply_text(std::optional<std::uint64_t> tag, std::string_view value_text);
std::string same_reply_text(std::uint64_t tag);
std::string patch_reply_text(std::uint64_t tag, std::uint64_t from,
                             const std::vector<std::int64_t>& reuse,
                             const std::vector<std::string_view>& fresh_texts);
std::string error_reply_text(std::string_view message);

// An event payload as the JSON text handed to the page (invalid UTF-8 replaced, never thrown).
std::string event_payload_text(const nlohmann::json& payload);

// The reply to a name that is neither a command nor a shell operation.
std::string command_not_found(std::string_view name);

}  // namespace tallyfern
