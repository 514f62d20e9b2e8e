#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "commands/command_call.h"

namespace tallyfern {

// A shell plugin: a named group of operations the page calls as "plugin:<name>|<operation>".
// The shell checks the grants before a call arrives here; calls arrive on the main thread.
class ShellPlugin {
 public:
  virtual ~ShellPlugin() = default;
  virtual std::string_view name() const = 0;
  // Takes over the call and returns true, or returns false, without replying, when the
  // plugin has no such operation.
  virtual bool call(std::string_view operation, const nlohmann::json& args,
                    const std::shared_ptr<Responder>& responder) = 0;
};

// Opens http(s), mail, telephone and macOS settings links with the desktop's default handler.
std::unique_ptr<ShellPlugin> opener_plugin();
// Desktop notifications over the session bus's notification service.
std::unique_ptr<ShellPlugin> notification_plugin();
// Reads the clipboard's text.
std::unique_ptr<ShellPlugin> clipboard_manager_plugin();

}  // namespace tallyfern
