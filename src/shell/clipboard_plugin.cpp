#include <gtk/gtk.h>

#include "shell/plugin.h"

namespace tallyfern {

namespace {

class ClipboardManagerPlugin final : public ShellPlugin {
 public:
  std::string_view name() const override { return "clipboard-manager"; }

  bool call(std::string_view operation, const nlohmann::json&,
            const std::shared_ptr<Responder>& responder) override {
    if (operation != "read_text") return false;
    // The owner of the clipboard may be another program, so the text arrives later on the
    // main loop; the responder travels with the request.
    auto* pending = new std::shared_ptr<Responder>(responder);
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &on_text, pending);
    return true;
  }

 private:
  static void on_text(GtkClipboard*, const gchar* text, gpointer data) {
    std::unique_ptr<std::shared_ptr<Responder>> responder(
        static_cast<std::shared_ptr<Responder>*>(data));
    if (text == nullptr) {
      (*responder)->reject("The clipboard contains no text");
      return;
    }
    (*responder)->resolve(std::string(text));
  }
};

}  // namespace

std::unique_ptr<ShellPlugin> clipboard_manager_plugin() {
  return std::make_unique<ClipboardManagerPlugin>();
}

}  // namespace tallyfern
