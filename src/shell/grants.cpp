/*
 * Decides which shell operations the page may call and which URLs the opener may hand on.
 * parse_plugin_command splits a page command name, and operation_granted checks it against one
 * fixed table of plugin and operation pairs. A refused call gets the text of not_allowed_by_acl.
 * Opener URLs are matched against fixed glob patterns.
 */
#include "shell/grants.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace tallyfern {

namespace {

struct Grant {
  std::string_view plugin;
  std::string_view operation;
};

// The one grant set of the window "main", for the plugins this shell carries. The program's
// own commands need no entry.
constexpr auto kGrants = std::to_array<Grant>({
    {"event", "listen"},
    {"event", "unlisten"},
    {"event", "emit"},
    {"event", "emit_to"},
    {"opener", "open_url"},
    {"opener", "reveal_item_in_dir"},
    {"notification", "is_permission_granted"},
    {"notification", "request_permission"},
    {"notification", "permission_state"},
    {"notification", "check_permissions"},
    {"notification", "notify"},
    {"notification", "show"},
    {"notification", "batch"},
    {"notification", "cancel"},
    {"notification", "get_pending"},
    {"notification", "get_active"},
    {"notification", "remove_active"},
    {"notification", "register_action_types"},
    {"notification", "register_listener"},
    {"notification", "create_channel"},
    {"notification", "delete_channel"},
    {"notification", "list_channels"},
    {"clipboard-manager", "read_text"},
});

// Glob match where '*' stands for any run of characters (the opener's URL patterns).
bool glob_match(std::string_view pattern, std::string_view text) {
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  const std::string_view head = pattern.substr(0, star);
  const std::string_view tail = pattern.substr(star + 1);
  if (!text.starts_with(head)) return false;
  text.remove_prefix(head.size());
  // skip runs up to and including text.size(), so a star can stand for nothing.
  for (std::size_t skip = 0; skip <= text.size(); ++skip) {
    if (glob_match(tail, text.substr(skip))) return true;
  }
  return false;
}

}  // namespace

// "plugin:event|listen" gives the plugin event and the operation listen. Only the first '|'
// splits, so the operation may itself contain '|'. An empty plugin or operation is still returned.
std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  const std::size_t bar = name.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return PluginCommand{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

bool operation_granted(const PluginCommand& command) {
  return std::any_of(kGrants.begin(), kGrants.end(), [&](const Grant& grant) {
    return grant.plugin == command.plugin && grant.operation == command.operation;
  });
}

std::string not_allowed_by_acl(const PluginCommand& command) {
  return fmt::format("{}.{} not allowed by ACL", command.plugin, command.operation);
}

bool opener_url_allowed(std::string_view url) {
  // The grant made for this page, then the plugin's own general patterns.
  static constexpr std::array<std::string_view, 5> kPatterns{
      "https://*", "http://*", "x-apple.systempreferences:*", "mailto:*", "tel:*"};
  return std::any_of(kPatterns.begin(), kPatterns.end(),
                     [&](std::string_view pattern) { return glob_match(pattern, url); });
}

}  // namespace tallyfern
