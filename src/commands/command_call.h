#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "common/app_handle.h"

namespace tallyfern {

class AppState;

// Delivers the one reply of a command call to the page. Callable from any thread; the shell
// ignores (and never delivers) a second reply.
class Responder {
 public:
  virtual ~Responder() = default;
  // Success: a JSON value (objects keep their key order).
  virtual void resolve(const nlohmann::ordered_json& value) = 0;
  // Success given as the value's compact JSON text. The text is shared, so an answer kept
  // between calls is handed on without a copy; by default it is read back into a value.
  virtual void resolve_json_text(const std::shared_ptr<const std::string>& value_text) {
    resolve(nlohmann::ordered_json::parse(*value_text));
  }
  // Failure: the human-readable text the page shows verbatim.
  virtual void reject(const std::string& message) = 0;
};

// The arguments of a call: one JSON object, or a raw byte payload (which no command accepts).
using CommandArgs = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct CommandCall {
  std::string name;
  CommandArgs arguments;
  std::shared_ptr<Responder> responder;
  std::shared_ptr<AppState> state;  // the managed state; null until setup has registered it
  std::shared_ptr<AppHandle> app;
};

// Takes over the call when `name` is one of the program's commands and returns true; the call
// is then answered at once or by a task. Returns false, without replying, for any other name.
bool invoke_handler(CommandCall call);

}  // namespace tallyfern
