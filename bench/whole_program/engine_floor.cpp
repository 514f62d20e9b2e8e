// The engine floor: a bare GTK 3 + WebKitGTK 4.1 window with the tracker's size and environment
// defaults, showing a static page whose clock text changes once a second. The whole-program
// measurement runs it beside the tracker and reports the tracker's figures as ratios to this one,
// so what the engine costs by itself is not counted against the program.
//
//     engine_floor [--first-message-file PATH]
//
// The page posts one message to the native side as soon as its script runs. On that message the
// native side opens PATH once, read-only, and closes it again: an observer outside the process
// (strace, inotify) sees the moment the page first reached the native side, just as it sees the
// tracker's first command as a read of its device token.

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "main/env_defaults.h"
#include "shell/gtk_handles.h"

namespace {

namespace gtk = tallyfern::gtk;

constexpr int kWindowWidth = 440;
constexpr int kWindowHeight = 680;
constexpr const char* kMessageHandler = "floor";
constexpr std::string_view kFirstMessageSwitch = "--first-message-file";

// Inline, so nothing is read from disk or network; the clock is the page's only change.
constexpr const char* kPage = R"(<!doctype html>
<html>
<head>
<meta charset="utf-8">
<title>Engine floor</title>
<style>
  body { font: 15px sans-serif; margin: 24px; color: #222; }
  #clock { font-size: 32px; font-variant-numeric: tabular-nums; }
</style>
</head>
<body>
<h1>Engine floor</h1>
<p id="clock"></p>
<script>
  window.webkit.messageHandlers.floor.postMessage("ready");
  const clock = document.getElementById("clock");
  const tick = () => { clock.textContent = new Date().toLocaleTimeString(); };
  tick();
  setInterval(tick, 1000);
</script>
</body>
</html>
)";

struct Floor {
  std::optional<std::string> first_message_file;
  bool first_message_seen = false;
};

// Reads the command line; on a malformed one, says so and gives nothing.
std::optional<Floor> parse_arguments(int argc, char** argv) {
  Floor floor;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == kFirstMessageSwitch && i + 1 < argc) {
      floor.first_message_file = argv[++i];
      continue;
    }
    std::fprintf(stderr, "usage: engine_floor [%s PATH]\n", kFirstMessageSwitch.data());
    return std::nullopt;
  }
  return floor;
}

void on_page_message(WebKitUserContentManager*, gpointer /*message*/, gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  if (floor->first_message_seen) return;
  floor->first_message_seen = true;
  if (!floor->first_message_file) return;
  const int fd = ::open(floor->first_message_file->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
  } else {
    std::perror(floor->first_message_file->c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  tallyfern::apply_environment_defaults();
  std::optional<Floor> floor = parse_arguments(argc, argv);
  if (!floor) return 2;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "engine_floor: failed to initialize GTK (no display?)\n");
    return 1;
  }

  // Like the tracker's page, this one keeps nothing on disk.
  gtk::Object<WebKitWebsiteDataManager> data_manager =
      gtk::adopt(webkit_website_data_manager_new_ephemeral());
  gtk::Object<WebKitWebContext> context =
      gtk::adopt(webkit_web_context_new_with_website_data_manager(data_manager.get()));

  gtk::Object<WebKitUserContentManager> content = gtk::adopt(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler(content.get(), kMessageHandler);
  const std::string signal = std::string("script-message-received::") + kMessageHandler;
  g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(on_page_message), &*floor);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                            "user-content-manager", content.get(), nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Engine floor");
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
