/*
 * Turns the text the page's bridge script posts into requests, and writes the JSON reply texts
 * that script reads back. Both parsers go through request_from_json, which reads one call object;
 * parse_bridge_calls also accepts a {"calls": [...]} wrapper. The reply writers join texts that
 * are already JSON, so a value is never parsed again on its way out.
 */
#include "shell/bridge_protocol.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/json_text.h"
#include "shell/reply_cache.h"

namespace tallyfern {

namespace {

// The script keeps the last tagged reply for each key made from the command and its arguments, and
// sends that tag as "have". When a new key arrives and 64 are already held, it clears the whole
// map. Byte arguments become a plain number array with no key, so they are never cached and cannot
// join invokeAll. settle accepts "same" or "from" only when it names the tag the call itself sent.
// Event handlers run over a copy of their set, and a throwing handler is rethrown from a timer so
// the others still run.
constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  const channel = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.tallyfern;
  if (!channel || window.__TALLYFERN__) return;

  // The last value of each distinct call, under the tag the native side gave it. When a call's
  // answer has not changed, the native side says "same" instead of sending it again, and the
  // page gets back the very value it already holds: no copy, no parse, and nothing for a
  // renderer to redo. Values are frozen, so no caller can change what a later call returns.
  const CACHE_LIMIT = 64;
  const replies = new Map();

  function deepFreeze(value) {
    if (value !== null && typeof value === "object" && !Object.isFrozen(value)) {
      Object.freeze(value);
      for (const key of Object.keys(value)) deepFreeze(value[key]);
    }
    return value;
  }

  // A changed list sent as a patch of the list held under tag `from`: each element is either
  // one the page holds already, the very same object, or the next fresh one. Anything that does
  // not fit the held list gives undefined.
  function patched(held, reuse, fresh) {
    if (!Array.isArray(held) || !Array.isArray(reuse) || !Array.isArray(fresh)) return undefined;
    const value = [];
    let next = 0;
    for (const index of reuse) {
      if (index === -1 && next < fresh.length) value.push(fresh[next++]);
      else if (Number.isInteger(index) && index >= 0 && index < held.length) value.push(held[index]);
      else return undefined;
    }
    return next === fresh.length ? value : undefined;
  }

  function remember(key, tag, value) {
    if (tag === undefined || key === undefined) return value;
    if (!replies.has(key) && replies.size >= CACHE_LIMIT) replies.clear();
    replies.set(key, { tag, value: deepFreeze(value) });
    return value;
  }

  // The message of one call, the key its reply is kept under (none for bytes), and the value it
  // says the page holds. The call keeps that value itself: the cache may start over, or keep a
  // newer value, before the reply comes back.
  function prepare(cmd, args) {
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const view = args instanceof ArrayBuffer ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      return { message: { cmd: String(cmd), bytes: Array.from(view) }, key: undefined };
    }
    const message = { cmd: String(cmd), args: args === undefined ? {} : args };
    const key = JSON.stringify([message.cmd, message.args]);
    const held = replies.get(key);
    if (held) message.have = held.tag;
    return { message, key, held };
  }

  // The value one reply stands for. The native side names only the value the call said it
  // holds; a reply naming any other is malformed. It is never answered by sending the call
  // again: the command would run twice.
  function settle(reply, call) {
    if (!reply.ok) throw reply.error;
    if (reply.same !== undefined || reply.from !== undefined) {
      const held = call.held;
      if (!held || held.tag !== (reply.same ?? reply.from)) throw "malformed reply";
      if (reply.same !== undefined) return held.value;
      const value = patched(held.value, reply.reuse, reply.fresh);
      if (value === undefined) throw "malformed reply";
      return remember(call.key, reply.tag, value);
    }
    return remember(call.key, reply.tag, reply.value);
  }

  function invoke(cmd, args) {
    let call;
    let text;
    try {
      call = prepare(cmd, args);
      text = JSON.stringify(call.message);
    } catch (error) {
      return Promise.reject(String(error));
    }
    return channel.postMessage(text).then((replyText) => settle(JSON.parse(replyText), call));
  }

  // Calls that travel in one message and are answered together: the page's once-a-second
  // poll costs one round trip instead of one per command. Each element of the result is
  // { value } or { error }, in the order of the calls; a message refused as a whole rejects.
  function invokeAll(calls) {
    let prepared;
    let text;
    try {
      prepared = Array.from(calls, ([cmd, args]) => prepare(cmd, args));
      if (prepared.some((call) => call.key === undefined)) {
        throw new TypeError("bytes do not travel together");
      }
      text = JSON.stringify({ calls: prepared.map((call) => call.message) });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return channel.postMessage(text).then((replyText) => {
      const answers = JSON.parse(replyText);
      if (!Array.isArray(answers)) throw answers.ok ? "malformed reply" : answers.error;
      if (answers.length !== prepared.length) throw "malformed reply";
      return Promise.all(prepared.map((call, i) =>
        Promise.resolve()
          .then(() => settle(answers[i], call))
          .then((value) => ({ value }), (error) => ({ error }))));
    });
  }

  const listeners = new Map();
  function listen(event, handler) {
    const name = String(event);
    let handlers = listeners.get(name);
    if (!handlers) {
      handlers = new Set();
      listeners.set(name, handlers);
      // Tells the native side this document now takes the event; what was held back for it
      // arrives after this call.
      invoke("plugin:event|listen", { event: name }).catch(() => {});
    }
    const entry = { handler };
    handlers.add(entry);
    return () => { handlers.delete(entry); };
  }

  function deliver(event, payloadText) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    const payload = JSON.parse(payloadText);
    for (const entry of Array.from(handlers)) {
      try {
        entry.handler(payload);
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  }

  Object.defineProperty(window, "__TALLYFERN__", {
    value: Object.freeze({ invoke, invokeAll, listen }), writable: false, configurable: false,
  });
  Object.defineProperty(window, "__TALLYFERN_DELIVER__", {
    value: deliver, writable: false, configurable: false,
  });
})();
)JS";

}  // namespace

// Everything written here goes through compact_json_text: text that is not valid UTF-8 must not
// abort a reply or an event, so it is replaced rather than thrown.

std::string_view bridge_script() {
  return kBridgeScript;
}

namespace {

// Appends the JSON texts as one JSON list: "[a,b,...]".
template <typename Texts>
void append_json_list(std::string& out, const Texts& texts) {
  // Reserves an upper bound of two brackets plus each text with one comma per text, which is one
  // comma more than needed. For the texts "1" and "22" it reserves 7 bytes and writes "[1,22]",
  // which is 6 bytes.
  std::size_t size = out.size() + 2;
  for (const auto& text : texts) size += std::string_view(text).size() + 1;
  out.reserve(size);
  out.push_back('[');
  bool first = true;
  for (const auto& text : texts) {
    if (!first) out.push_back(',');
    first = false;
    out.append(text);
  }
  out.push_back(']');
}

// Reads one call object. It takes the object by mutable reference so the arguments can be moved
// out instead of copied. Every refusal gives the same "malformed IPC message".
Result<BridgeRequest> request_from_json(nlohmann::json& message) {
  if (!message.is_object()) return fail("malformed IPC message");
  const auto name = message.find("cmd");
  if (name == message.end() || !name->is_string()) return fail("malformed IPC message");

  BridgeRequest request;
  request.name = name->get<std::string>();
  if (const auto bytes = message.find("bytes"); bytes != message.end()) {
    if (!bytes->is_array()) return fail("malformed IPC message");
    std::vector<std::uint8_t> payload;
    payload.reserve(bytes->size());
    for (const nlohmann::json& byte : *bytes) {
      // Accepts only non-negative integers up to 255. Negative numbers and fractions are not
      // unsigned in nlohmann's representation, so [1,300], [-1] or [1.5] all fail.
      if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) {
        return fail("malformed IPC message");
      }
      payload.push_back(static_cast<std::uint8_t>(byte.get<std::uint64_t>()));
    }
    request.arguments = std::move(payload);
  } else {
    const auto args = message.find("args");
    // A missing "args" becomes an empty object, which matches what the script sends for undefined
    // arguments.
    request.arguments = args != message.end() ? std::move(*args) : nlohmann::json::object();
    // Builds the key from the compact text of the arguments. nlohmann's default object keeps its
    // keys sorted, so {"b":1,"a":2} and {"a":2,"b":1} give the same key. Byte calls leave
    // cache_key empty.
    request.cache_key = reply_cache_key(
        request.name, compact_json_text(std::get<nlohmann::json>(request.arguments)));
  }
  // A "have" that is present but is not a non-negative integer refuses the whole call rather than
  // being ignored.
  if (const auto have = message.find("have"); have != message.end()) {
    if (!have->is_number_unsigned()) return fail("malformed IPC message");
    request.page_holds = have->get<std::uint64_t>();
  }
  return request;
}

}  // namespace

// Reads one call only. A {"calls": ...} message read here has no "cmd" and is refused.
Result<BridgeRequest> parse_bridge_message(std::string_view text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return request_from_json(message);
}

Result<BridgeCalls> parse_bridge_calls(std::string_view text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // find is called only on an object. Anything else, including unparsable text, takes the
  // single-call path and is refused there.
  const auto calls = message.is_object() ? message.find("calls") : message.end();
  if (calls == message.end()) {
    auto request = request_from_json(message);
    if (!request) return fail(request.error());
    BridgeCalls single;
    single.requests.push_back(std::move(*request));
    return single;
  }
  // Takes between one and kMaxCallsTogether calls. An empty list, or nine calls, is refused as a
  // whole.
  if (!calls->is_array() || calls->empty() || calls->size() > kMaxCallsTogether) {
    return fail("malformed IPC message");
  }
  BridgeCalls together{.together = true};
  for (nlohmann::json& call : *calls) {
    // Only named calls with JSON arguments travel together.
    if (call.is_object() && call.contains("bytes")) return fail("malformed IPC message");
    // One bad call fails the whole parse, and no request from the list is returned.
    auto request = request_from_json(call);
    if (!request) return fail(request.error());
    together.requests.push_back(std::move(*request));
  }
  return together;
}

// Each text is already a complete reply, so the texts are joined without parsing. Their order must
// match the requests, because the script pairs answers[i] with call i and refuses a length
// mismatch.
std::string replies_together_text(const std::vector<std::string>& reply_texts) {
  std::string text;
  append_json_list(text, reply_texts);
  return text;
}

// For tag 7 and the value text [1], this gives {"ok":true,"tag":7,"value":[1]}. Without a tag, the
// page keeps nothing. value_text is appended as it is, so it must already be JSON.
std::string value_reply_text(std::optional<std::uint64_t> tag, std::string_view value_text) {
  std::string text = tag ? fmt::format("{{\"ok\":true,\"tag\":{},\"value\":", *tag)
                         : std::string("{\"ok\":true,\"value\":");
  text.reserve(text.size() + value_text.size() + 1);
  text.append(value_text).push_back('}');
  return text;
}

// Carries no value. The script answers with the value it holds under that tag, and refuses the
// reply unless the call sent that tag as "have".
std::string same_reply_text(std::uint64_t tag) {
  return fmt::format("{{\"ok\":true,\"same\":{}}}", tag);
}

// For tag 5, from 3, reuse {0,-1,1} and the one fresh text {"a":1}, the page builds [held[0],
// {"a":1}, held[1]]. The number of -1 entries must equal the number of fresh texts, and every
// other index must fall inside the held list, or the page throws "malformed reply".
std::string patch_reply_text(std::uint64_t tag, std::uint64_t from,
                             const std::vector<std::int64_t>& reuse,
                             const std::vector<std::string_view>& fresh_texts) {
  std::string text =
      fmt::format("{{\"ok\":true,\"tag\":{},\"from\":{},\"reuse\":[{}],\"fresh\":", tag, from,
                  fmt::join(reuse, ","));
  append_json_list(text, fresh_texts);
  text.push_back('}');
  return text;
}

// The message is wrapped as a JSON string, so quotes, backslashes and control characters in it are
// escaped.
std::string error_reply_text(std::string_view message) {
  return "{\"ok\":false,\"error\":" + compact_json_text(nlohmann::json(std::string(message))) + "}";
}

std::string event_payload_text(const nlohmann::json& payload) {
  return compact_json_text(payload);
}

// For the name foo this gives "Command foo not found". The name is neither quoted nor escaped
// here.
std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

}  // namespace tallyfern
