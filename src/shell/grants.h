#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallyfern {

// A call of a shell operation, written by the page as "plugin:<plugin>|<operation>".
struct PluginCommand {
  std::string plugin;
  std::string operation;
};

// Splits a plugin command name; nothing when `name` is not one.
std::optional<PluginCommand> parse_plugin_command(std::string_view name);

// Whether the window's grant set allows the operation.
bool operation_granted(const PluginCommand& command);

// The refusal of an operation outside the grants: "<plugin>.<operation> not allowed by ACL".
std::string not_allowed_by_acl(const PluginCommand& command);

// Whether the opener may hand `url` to the desktop: https, http, mailto, tel and the macOS
// system-settings scheme, nothing else (no local paths, no file: or script URLs).
bool opener_url_allowed(std::string_view url);

}  // namespace tallyfern
