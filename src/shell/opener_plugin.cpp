#include <fmt/format.h>
#include <gio/gio.h>

#include "common/env.h"
#include "shell/grants.h"
#include "shell/gtk_handles.h"
#include "shell/plugin.h"

namespace tallyfern {

namespace {

class OpenerPlugin final : public ShellPlugin {
 public:
  std::string_view name() const override { return "opener"; }

  bool call(std::string_view operation, const nlohmann::json& args,
            const std::shared_ptr<Responder>& responder) override {
    if (operation != "open_url") return false;
    const auto url = args.find("url");
    if (!args.is_object() || url == args.end() || !url->is_string()) {
      responder->reject("invalid args `url` for command `open_url`: expected a string");
      return true;
    }
    const std::string text = url->get<std::string>();
    if (!opener_url_allowed(text)) {
      responder->reject(fmt::format("Not allowed to open url {}", text));
      return true;
    }
    // The handler is the user's own program (a browser, a mail client) and may keep running
    // for the rest of their session: it gets the environment the user started us with, not
    // the software drawing and backend choices made for our window.
    const auto context = gtk::adopt(g_app_launch_context_new());
    for (const std::string& name : env_defaults_applied()) {
      g_app_launch_context_unsetenv(context.get(), name.c_str());
    }
    gtk::ErrorOut error;
    if (!g_app_info_launch_default_for_uri(text.c_str(), context.get(), error.out())) {
      responder->reject(fmt::format("Failed to open url {}: {}", text, error.message()));
      return true;
    }
    responder->resolve(nullptr);
    return true;
  }
};

}  // namespace

std::unique_ptr<ShellPlugin> opener_plugin() {
  return std::make_unique<OpenerPlugin>();
}

}  // namespace tallyfern
