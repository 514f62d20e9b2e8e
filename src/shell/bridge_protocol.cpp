#include "shell/bridge_protocol.h"

#include <fmt/format.h>

#include "common/json_text.h"

namespace tallyfern {

namespace {

constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  const channel = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.tallyfern;
  if (!channel || window.__TALLYFERN__) return;

  function invoke(cmd, args) {
    let message;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      const view = args instanceof ArrayBuffer ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      message = { cmd: String(cmd), bytes: Array.from(view) };
    } else {
      message = { cmd: String(cmd), args: args === undefined ? {} : args };
    }
    let text;
    try {
      text = JSON.stringify(message);
    } catch (error) {
      return Promise.reject(String(error));
    }
    return channel.postMessage(text).then((replyText) => {
      const reply = JSON.parse(replyText);
      if (reply.ok) return reply.value;
      throw reply.error;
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
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false,
  });
  Object.defineProperty(window, "__TALLYFERN_DELIVER__", {
    value: deliver, writable: false, configurable: false,
  });
})();
)JS";

std::string dump_safely(const auto& value) {
  // Text that is not valid UTF-8 must not abort a reply: it is replaced, not thrown.
  return compact_json_text(value);
}

}  // namespace

std::string_view bridge_script() {
  return kBridgeScript;
}

Result<BridgeRequest> parse_bridge_message(std::string_view text) {
  nlohmann::json message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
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
      if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) {
        return fail("malformed IPC message");
      }
      payload.push_back(static_cast<std::uint8_t>(byte.get<std::uint64_t>()));
    }
    request.arguments = std::move(payload);
  } else if (const auto args = message.find("args"); args != message.end()) {
    request.arguments = std::move(*args);
  } else {
    request.arguments = nlohmann::json::object();
  }
  return request;
}

std::string success_reply_text(const nlohmann::ordered_json& value) {
  return "{\"ok\":true,\"value\":" + dump_safely(value) + "}";
}

std::string error_reply_text(std::string_view message) {
  return "{\"ok\":false,\"error\":" + dump_safely(nlohmann::json(std::string(message))) + "}";
}

std::string event_payload_text(const nlohmann::json& payload) {
  return dump_safely(payload);
}

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

}  // namespace tallyfern
