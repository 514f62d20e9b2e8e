// The real window on a private Xvfb display, with the fixture page: a command round trip from
// another thread, refusals, events pushed before and after the page is ready, and calls that
// travel together still half answered when the shell goes away.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <thread>

#include "common/error.h"
#include "fixture_page.h"
#include "shell/shell.h"
#include "shell/window_icon.h"
#include "xvfb.h"

// GTK and WebKit keep process-wide caches alive until exit; they are not this program's leaks.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}

namespace tallyfern {
namespace {

using nlohmann::json;

struct PageReports {
  std::vector<json> reports;  // {"kind", "value"} in arrival order
  std::vector<std::string> calls;
  std::pair<int, int> window_size{0, 0};
  bool timed_out = false;

  json of_kind(const std::string& kind) const {
    json found = json::array();
    for (const json& report : reports) {
      if (report["kind"] == kind) found.push_back(report["value"]);
    }
    return found;
  }
};

GtkWindow* main_window() {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(item->data))) found = GTK_WINDOW(item->data);
  }
  g_list_free(windows);
  return found;
}

const json kFirstEvent = {
    {"type", "event"}, {"seq", 1}, {"memo", "say \"hi\" </script><script>x()</script> a\u2028b\\"}};
const json kSecondEvent = {{"type", "event"}, {"seq", 2}, {"action", "__reconnected"}};

TEST(ShellWindow, RoundTripsCommandsAndEventsWithTheRealPage) {
  testing::XvfbServer xvfb;
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  ::setenv("DISPLAY", xvfb.name().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);

  PageReports page;
  std::vector<std::thread> workers;
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<Responder> held;  // answered only after the shell has gone
  bool setup_ran = false;

  ShellBuilder builder({"shell_window_tests"});
  builder.plugin(opener_plugin())
      .plugin(notification_plugin())
      .plugin(clipboard_manager_plugin())
      .setup([&](const std::shared_ptr<AppHandle>&) {
        setup_ran = true;
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "tft_abc.def-1", -1);
      })
      .invoke_handler([&](CommandCall call) {
        page.calls.push_back(call.name);
        if (call.name == "echo") {
          // Answered from another thread, as a service command is.
          workers.emplace_back([call = std::move(call)] {
            call.responder->resolve(
                nlohmann::ordered_json{{"echoed", std::get<json>(call.arguments)}});
          });
          return true;
        }
        if (call.name == "sequence") {
          // The same call answered with a changing, then an unchanged value.
          const auto asked = std::count(page.calls.begin(), page.calls.end(), "sequence");
          call.responder->resolve(nlohmann::ordered_json{{"list", {asked == 1 ? 1 : 2}}});
          return true;
        }
        if (call.name == "listing") {
          // A list that changes while keeping some of its elements.
          const auto asked = std::count(page.calls.begin(), page.calls.end(), "listing");
          const auto element = [](const char* id) {
            return nlohmann::ordered_json{{"id", id}, {"data", std::string(400, *id)}};
          };
          nlohmann::ordered_json list = nlohmann::ordered_json::array();
          if (asked == 1) list = {element("a"), element("b")};
          if (asked == 2) list = {element("c"), element("a"), element("b")};
          if (asked == 3) list = {element("a")};
          call.responder->resolve(list);
          return true;
        }
        if (call.name == "drop") return true;  // taken over, never answered
        if (call.name == "hold") {
          held = call.responder;
          return true;
        }
        if (call.name != "report") return false;

        const json report = std::get<json>(call.arguments);
        page.reports.push_back(report);
        call.responder->resolve(nullptr);
        if (GtkWindow* window = main_window(); window != nullptr && page.window_size.first == 0) {
          gtk_window_get_size(window, &page.window_size.first, &page.window_size.second);
        }
        if (report["kind"] == "event" && report["value"]["seq"] == 1) {
          workers.emplace_back([&app] { app->emit("rt-event", kSecondEvent); });
        }
        if (report["kind"] == "still-here") gtk_widget_destroy(GTK_WIDGET(main_window()));
        return true;
      });

  Result<AppConfig> config = build_app_config(fixture_page_files(), window_icon_rgba());
  ASSERT_TRUE(config);
  Result<std::unique_ptr<Shell>> shell = std::move(builder).build(std::move(*config));
  ASSERT_TRUE(shell) << shell.error().message();
  app = (*shell)->handle();

  app->emit("rt-event", kFirstEvent);  // before the window even exists
  // A guard against a page that never finishes; it ends the loop and fails the test.
  g_timeout_add_seconds(
      90,
      [](gpointer data) {
        static_cast<PageReports*>(data)->timed_out = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &page);
  EXPECT_EQ((*shell)->run(), 0);
  for (std::thread& worker : workers) worker.join();

  ASSERT_FALSE(page.timed_out) << "the page did not finish; reports: " << json(page.reports);
  EXPECT_TRUE(setup_ran);
  EXPECT_EQ(page.window_size, (std::pair(440, 680)));
  EXPECT_EQ(page.of_kind("style"), json::parse(R"j(["rgb(1, 2, 3)"])j"));
  EXPECT_EQ(page.of_kind("echo"), json::parse(R"j([{"resolved": {"echoed": {"text": "hi"}}}])j"));
  EXPECT_EQ(page.of_kind("repeated"),
            json::parse(R"j([{"values": [{"list": [1]}, {"list": [2]}, {"list": [2]}],
                               "second_is_third": true, "first_is_second": false,
                               "frozen": true}])j"));
  EXPECT_EQ(page.of_kind("listed"), json::parse(R"j([{"ids": [["a", "b"], ["c", "a", "b"], ["a"]],
                               "kept_in_second": true, "kept_in_third": true,
                               "frozen": true}])j"));
  EXPECT_EQ(page.of_kind("together"),
            json::parse(R"j([{"answers": [{"value": {"echoed": {"text": "both"}}},
                                          {"value": {"list": [2]}},
                                          {"error": "Command no_such_command not found"},
                                          {"error": "Command echo not run: an earlier call failed"}],
                               "held": true}])j"));
  // The call after the failed one never reached the handler: "echo" ran for "hi" and "both".
  EXPECT_EQ(std::count(page.calls.begin(), page.calls.end(), "echo"), 2);
  EXPECT_EQ(page.of_kind("unknown"),
            json::parse(R"j([{"rejected": "Command no_such_command not found"}])j"));
  EXPECT_EQ(page.of_kind("dropped"),
            json::parse(R"j([{"rejected": "Command drop ended without a reply"}])j"));
  EXPECT_EQ(page.of_kind("acl"),
            json::parse(R"j([{"rejected": "clipboard-manager.write_text not allowed by ACL"}])j"));
  EXPECT_EQ(page.of_kind("clipboard"), json::parse(R"j([{"resolved": "tft_abc.def-1"}])j"));
  EXPECT_EQ(page.of_kind("opener"),
            json::parse(R"j([{"rejected": "Not allowed to open url file:///etc/passwd"}])j"));
  // Each event exactly once, in order, the first one intact despite its awkward text.
  EXPECT_EQ(page.of_kind("event"), json::array({kFirstEvent, kSecondEvent}));
  const json location = page.of_kind("still-here");
  ASSERT_EQ(location.size(), 1u);
  EXPECT_EQ(location[0], "tallyfern://localhost/index.html");
  // Plugin calls never reach the command handler.
  EXPECT_EQ(std::count(page.calls.begin(), page.calls.end(), "plugin:event|listen"), 0);

  // The first of two calls together is answered from another thread once the shell has gone.
  // Holding the loop's context queues that answer for this thread, as while the window was open;
  // the call after it then has no shell to run in, and must neither touch it nor run.
  ASSERT_TRUE(held);
  shell->reset();
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  std::thread([&held] {
    held->resolve(nullptr);
    held.reset();
  }).join();
  bool drained = false;  // set by a source that runs only after the queued answer
  g_idle_add(
      [](gpointer data) {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &drained);
  while (!drained) g_main_context_iteration(nullptr, TRUE);
  g_main_context_release(nullptr);
  EXPECT_EQ(std::count(page.calls.begin(), page.calls.end(), "after"), 0);
}

}  // namespace
}  // namespace tallyfern
