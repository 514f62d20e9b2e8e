#include "shell/shell.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "common/env.h"
#include "common/guarded.h"
#include "common/json_text.h"
#include "shell/bridge_protocol.h"
#include "shell/event_router.h"
#include "shell/grants.h"
#include "shell/gtk_handles.h"
#include "shell/main_thread.h"
#include "shell/origin.h"
#include "shell/page_server.h"
#include "shell/process_end.h"
#include "shell/reply_cache.h"
#include "shell/restart.h"

namespace tallyfern {

// ---------------------------------------------------------------------------------------------
// Replies

namespace {

// Where the text of one reply goes, on the main thread, and whether the call succeeded.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void send(const std::string& text, bool succeeded) = 0;
};

// The page's side of one message, touched only on the main thread.
class PendingReply final : public ReplySink {
 public:
  PendingReply(JSCContext* context, WebKitScriptMessageReply* reply)
      : context_(gtk::retain(context)), reply_(webkit_script_message_reply_ref(reply)) {}
  ~PendingReply() override { webkit_script_message_reply_unref(reply_); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const std::string& text, bool /*succeeded*/) override {
    gtk::Object<JSCValue> value = gtk::adopt(jsc_value_new_string(context_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_, value.get());
  }

 private:
  gtk::Object<JSCContext> context_;
  WebKitScriptMessageReply* reply_;
};

// Calls that travel together in one message run one after another: each starts only once the
// one before it has succeeded, and the calls after a failure are answered without running. The
// page's poll asks for `status` and then `recent_screenshots`, and a failed `status` ends its
// tick; the list is not read for a tick that will not show it. The page gets the replies as one,
// once the last of them has come. Main thread only.
class CallsInOrder final : public std::enable_shared_from_this<CallsInOrder> {
 public:
  using Dispatch = std::function<void(BridgeRequest, std::unique_ptr<ReplySink>)>;

  CallsInOrder(std::unique_ptr<PendingReply> pending, std::vector<BridgeRequest> requests,
               Dispatch dispatch)
      : pending_(std::move(pending)),
        requests_(std::move(requests)),
        texts_(requests_.size()),
        dispatch_(std::move(dispatch)) {}

  void start() { run(0); }

 private:
  // One call's place in the answer; each is sent exactly once.
  class Slot final : public ReplySink {
   public:
    Slot(std::shared_ptr<CallsInOrder> calls, std::size_t index)
        : calls_(std::move(calls)), index_(index) {}
    void send(const std::string& text, bool succeeded) override {
      calls_->answered(index_, text, succeeded);
    }

   private:
    std::shared_ptr<CallsInOrder> calls_;
    std::size_t index_;
  };

  void run(std::size_t index) {
    dispatch_(std::move(requests_.at(index)), std::make_unique<Slot>(shared_from_this(), index));
  }

  void answered(std::size_t index, const std::string& text, bool succeeded) {
    texts_.at(index) = text;
    if (succeeded && index + 1 < texts_.size()) {
      run(index + 1);
      return;
    }
    for (std::size_t later = index + 1; later < texts_.size(); ++later) {
      texts_[later] = error_reply_text(
          fmt::format("Command {} not run: an earlier call failed", requests_[later].name));
    }
    pending_->send(replies_together_text(texts_), succeeded);
  }

  std::unique_ptr<PendingReply> pending_;
  std::vector<BridgeRequest> requests_;
  std::vector<std::string> texts_;
  Dispatch dispatch_;
};

// Delivers exactly one reply from any thread. A responder dropped without a reply still
// answers, so no promise of the page is left hanging.
class BridgeResponder final : public Responder {
 public:
  BridgeResponder(std::string name, std::unique_ptr<ReplySink> pending,
                  std::shared_ptr<ReplyCache> replies)
      : name_(std::move(name)), pending_(std::move(pending)), replies_(std::move(replies)) {}

  ~BridgeResponder() override {
    send(error_reply_text(fmt::format("Command {} ended without a reply", name_)), false);
  }

  // Names the call once it has been read, for the reply of a call that is dropped unanswered,
  // and says how the reply cache knows it.
  void set_call(const BridgeRequest& request) {
    name_ = request.name;
    cache_key_ = request.cache_key;
    page_holds_ = request.page_holds;
  }

  void resolve(const nlohmann::ordered_json& value) override {
    // The value is written out here, on the caller's thread (invalid UTF-8 replaced).
    resolve_json_text(std::make_shared<const std::string>(compact_json_text(value)));
  }

  void resolve_json_text(const std::shared_ptr<const std::string>& value_text) override {
    if (cache_key_.empty()) {
      send(value_reply_text(std::nullopt, *value_text), true);
      return;
    }
    std::unique_ptr<ReplySink> pending = take_pending();
    if (!pending) return;
    // The reply cache is the main thread's.
    run_on_main_thread([pending = std::shared_ptr<ReplySink>(std::move(pending)),
                        replies = replies_, key = cache_key_, holds = page_holds_,
                        value_text]() mutable {
      pending->send(replies->reply_text(key, holds, std::move(value_text)), true);
    });
  }

  void reject(const std::string& message) override { send(error_reply_text(message), false); }

 private:
  std::unique_ptr<ReplySink> take_pending() {
    std::lock_guard lock(mutex_);
    return std::move(pending_);
  }

  void send(std::string text, bool succeeded) {
    std::unique_ptr<ReplySink> pending = take_pending();
    if (!pending) return;
    // std::function needs a copyable callable, so the reply travels as a shared pointer.
    std::shared_ptr<ReplySink> shared(std::move(pending));
    run_on_main_thread(
        [shared, text = std::move(text), succeeded] { shared->send(text, succeeded); });
  }

  // Set on the main thread before the responder is handed on.
  std::string name_;
  std::string cache_key_;
  std::optional<std::uint64_t> page_holds_;
  std::mutex mutex_;
  std::unique_ptr<ReplySink> pending_;
  std::shared_ptr<ReplyCache> replies_;  // touched on the main thread only
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The shell's state

class ShellAppHandle;

// Held through a shared pointer from `build` on, so that work queued for the main loop can
// hold it weakly and find out whether it is still there.
struct Shell::Core : std::enable_shared_from_this<Shell::Core> {
  AppConfig config;
  std::vector<std::string> command_line;
  std::vector<std::unique_ptr<ShellPlugin>> plugins;
  SetupHook setup;
  InvokeHandler invoke_handler;
  DataDirProvider app_data_dir;
  std::function<void()> before_exit;
  std::shared_ptr<ShellAppHandle> handle;

  // Main thread only from here on.
  gtk::Object<WebKitWebContext> web_context;
  bool window_made = false;
  // Owned by GTK once shown; both go back to null when the window is destroyed.
  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  std::unique_ptr<EventRouter> events;
  std::shared_ptr<ReplyCache> replies = std::make_shared<ReplyCache>();
  bool automation = false;
  EndSignals* end_signals = nullptr;  // while the loop runs
  // Whatever comes first (the window's close, a signal, either while a restart prepared) ends
  // the loop; what comes after it finds the end under way and changes nothing.
  bool ending = false;
  int ending_signal = 0;  // the signal that ended the loop, if one did
  // Every end is met on the main thread, the display's break included: only the main thread
  // uses the window's connection. Atomic all the same, so that the hook never runs twice.
  std::atomic<bool> exit_prepared{false};

  void deliver_event(const std::string& event, const std::string& payload);
  void receive(JSCValue* message, std::unique_ptr<PendingReply> pending);
  void dispatch(BridgeRequest request, const std::shared_ptr<BridgeResponder>& responder);
  void dispatch_plugin(const PluginCommand& command, const nlohmann::json& args,
                       const std::shared_ptr<Responder>& responder);
  bool dispatch_event_operation(std::string_view operation, const nlohmann::json& args,
                                const std::shared_ptr<Responder>& responder);
  void become_ready();
  void create_window();
  void window_destroyed();
  void end_loop(int signal);
  void restart(const std::vector<std::string>& arguments);
  // The hook, once for the end under way.
  void prepare_exit() {
    if (exit_prepared.exchange(true)) return;
    if (before_exit) before_exit();
  }
};

class ShellAppHandle final : public AppHandle {
 public:
  ShellAppHandle(std::weak_ptr<Shell::Core> core, DataDirProvider data_dir,
                 std::vector<std::string> command_line)
      : core_(std::move(core)),
        data_dir_(std::move(data_dir)),
        command_line_(std::move(command_line)) {}

  std::optional<std::filesystem::path> app_data_dir() const override {
    return data_dir_ ? data_dir_() : std::nullopt;
  }

  void manage_state(std::shared_ptr<AppState> state) override { state_.set(std::move(state)); }
  std::shared_ptr<AppState> state() const { return state_.get(); }

  void emit(const std::string& event, const nlohmann::json& payload) override {
    // Written once as JSON text here, on the caller's thread; the page parses it.
    run_on_main_thread([core = core_, event, payload = event_payload_text(payload)]() mutable {
      if (auto shell = core.lock(); shell && shell->events) {
        shell->events->emit(event, std::move(payload));
      }
    });
  }

  void restart() override {
    run_on_main_thread([core = core_, arguments = command_line_] {
      if (auto shell = core.lock()) shell->restart(arguments);
    });
  }

 private:
  std::weak_ptr<Shell::Core> core_;
  DataDirProvider data_dir_;
  std::vector<std::string> command_line_;
  Guarded<std::shared_ptr<AppState>> state_;
};

// ---------------------------------------------------------------------------------------------
// Calls from the page

void Shell::Core::receive(JSCValue* message, std::unique_ptr<PendingReply> pending) {
  // A message refused as a whole gets one error, whatever it asked for.
  const auto refuse = [&](const std::string& why) {
    std::make_shared<BridgeResponder>("(unnamed)", std::move(pending), replies)->reject(why);
  };
  const char* page_uri = web_view != nullptr ? webkit_web_view_get_uri(web_view) : nullptr;
  if (page_uri == nullptr || !is_app_uri(page_uri)) {
    refuse("IPC call from a foreign origin not allowed by ACL");
    return;
  }
  if (!jsc_value_is_string(message)) {
    refuse("malformed IPC message");
    return;
  }
  gtk::Text text(jsc_value_to_string(message));
  Result<BridgeCalls> calls = parse_bridge_calls(text ? text.get() : "");
  if (!calls) {
    refuse(calls.error().message());
    return;
  }
  if (!calls->together) {
    dispatch(std::move(calls->requests.front()),
             std::make_shared<BridgeResponder>("(unnamed)", std::move(pending), replies));
    return;
  }
  // Each call after the first starts later, from the main loop, once the one before it has been
  // answered; by then the window may have closed and the shell gone. A call with no shell left
  // to run in is not run: its responder, let go unused, answers it as ended without a reply, so
  // the calls after it are answered too and the page's promise is settled.
  auto run_call = [core = weak_from_this(), replies = replies](BridgeRequest request,
                                                               std::unique_ptr<ReplySink> slot) {
    auto responder = std::make_shared<BridgeResponder>(request.name, std::move(slot), replies);
    if (std::shared_ptr<Core> shell = core.lock()) shell->dispatch(std::move(request), responder);
  };
  std::make_shared<CallsInOrder>(std::move(pending), std::move(calls->requests),
                                 std::move(run_call))
      ->start();
}

void Shell::Core::dispatch(BridgeRequest request,
                           const std::shared_ptr<BridgeResponder>& responder) {
  responder->set_call(request);

  if (std::optional<PluginCommand> plugin = parse_plugin_command(request.name)) {
    const nlohmann::json* args = std::get_if<nlohmann::json>(&request.arguments);
    dispatch_plugin(*plugin, args != nullptr ? *args : nlohmann::json::object(), responder);
    return;
  }

  CommandCall call{
      .name = request.name,
      .arguments = std::move(request.arguments),
      .responder = responder,
      .state = handle->state(),
      .app = handle,
  };
  if (!invoke_handler || !invoke_handler(std::move(call))) {
    responder->reject(command_not_found(request.name));
  }
}

void Shell::Core::dispatch_plugin(const PluginCommand& command, const nlohmann::json& args,
                                  const std::shared_ptr<Responder>& responder) {
  if (!operation_granted(command)) {
    responder->reject(not_allowed_by_acl(command));
    return;
  }
  bool handled = false;
  if (command.plugin == "event") {
    handled = dispatch_event_operation(command.operation, args, responder);
  } else {
    for (const auto& plugin : plugins) {
      if (plugin->name() == command.plugin) {
        handled = plugin->call(command.operation, args, responder);
        break;
      }
    }
  }
  if (!handled) {
    responder->reject(
        command_not_found(fmt::format("plugin:{}|{}", command.plugin, command.operation)));
  }
}

bool Shell::Core::dispatch_event_operation(std::string_view operation, const nlohmann::json& args,
                                           const std::shared_ptr<Responder>& responder) {
  if (operation != "listen" && operation != "unlisten" && operation != "emit") return false;
  const auto event = args.is_object() ? args.find("event") : args.end();
  if (!args.is_object() || event == args.end() || !event->is_string()) {
    responder->reject(
        fmt::format("invalid args `event` for command `{}`: expected a string", operation));
    return true;
  }
  const std::string name = event->get<std::string>();
  if (operation == "listen") {
    responder->resolve(nullptr);
    events->document_listens(name);
  } else if (operation == "emit") {
    const auto payload = args.find("payload");
    events->emit(name, event_payload_text(payload != args.end() ? *payload : nlohmann::json()));
    responder->resolve(nullptr);
  } else {
    // The page keeps its own handlers; once it has listened, a name stays open for it.
    responder->resolve(nullptr);
  }
  return true;
}

void Shell::Core::deliver_event(const std::string& event, const std::string& payload) {
  if (web_view == nullptr) return;
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "event", "s", event.c_str());
  g_variant_dict_insert(&arguments, "payload", "s", payload.c_str());
  const std::string body(kDeliverEventBody);
  webkit_web_view_call_async_javascript_function(web_view, body.c_str(), -1,
                                                 g_variant_dict_end(&arguments), nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------
// WebKit callbacks

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* core = static_cast<Shell::Core*>(data);
  core->receive(message, std::make_unique<PendingReply>(jsc_value_get_context(message), reply));
  return TRUE;
}

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<Shell::Core*>(data);
  // Only the program's own window may read its page files.
  if (core->web_view == nullptr ||
      webkit_uri_scheme_request_get_web_view(request) != core->web_view) {
    gtk::ErrorPtr error(
        g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not the program's window"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  PageResponse page = serve_page_request(core->config, webkit_uri_scheme_request_get_uri(request));

  const gsize length = page.body.size();
  gtk::Bytes bytes(g_bytes_new(page.body.data(), length));
  gtk::Object<GInputStream> stream = gtk::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  gtk::Object<WebKitURISchemeResponse> response =
      gtk::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(length)));
  webkit_uri_scheme_response_set_status(response.get(), page.status, page.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response.get(), page.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // One window only; a link that asks for another one is not followed.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !is_app_uri(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* core = static_cast<Shell::Core*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) core->events->new_document();
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  // A crashed page would leave an empty window; start it again.
  webkit_web_view_reload(view);
}

WebKitWebView* on_automation_web_view(WebKitAutomationSession*, gpointer data) {
  auto* core = static_cast<Shell::Core*>(data);
  // A driver may ask for the window before the ready callback has run: get ready now, so the
  // window it drives is the one whose page finds the application state set up.
  core->become_ready();
  return core->web_view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* core = static_cast<Shell::Core*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, core->config.package_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_web_view), core);
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  static_cast<Shell::Core*>(data)->window_destroyed();
}

gboolean run_ready(gpointer data) {
  static_cast<Shell::Core*>(data)->become_ready();
  return G_SOURCE_REMOVE;
}

// Hands the toolkit the windowing events that came while the loop was held up, a close among
// them, as the loop would have, and none of the other work waiting for the loop.
void dispatch_pending_window_events(GtkWidget* window) {
  GdkDisplay* display = gtk_widget_get_display(window);
  const auto next = [display] {
    return std::unique_ptr<GdkEvent, decltype(&gdk_event_free)>(gdk_display_get_event(display),
                                                                &gdk_event_free);
  };
  for (auto event = next(); event; event = next()) gtk_main_do_event(event.get());
}

// By default the engine measures the web process's memory every 30 seconds, walking its whole
// address space, so that it can drop caches as the process nears a sizeable share of the
// machine's memory. One page with at most a few screenshot tiles stays far below that; every
// five minutes is ample, and each measurement took the web process up to 10 ms.
constexpr double kMemoryCheckSeconds = 300;

gtk::Object<WebKitWebContext> new_web_context(WebKitWebsiteDataManager* data_manager) {
  std::unique_ptr<WebKitMemoryPressureSettings, decltype(&webkit_memory_pressure_settings_free)>
      memory(webkit_memory_pressure_settings_new(), &webkit_memory_pressure_settings_free);
  webkit_memory_pressure_settings_set_poll_interval(memory.get(), kMemoryCheckSeconds);
  return gtk::adopt(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager,
                                      "memory-pressure-settings", memory.get(), nullptr)));
}

}  // namespace

void Shell::Core::become_ready() {
  if (window_made) return;  // once: one window and one setup for the life of the process
  window_made = true;
  create_window();
  if (setup) setup(handle);
}

void Shell::Core::window_destroyed() {
  // The view went with it.
  window = nullptr;
  web_view = nullptr;
  end_loop(0);
}

void Shell::Core::end_loop(int signal) {
  if (ending) return;
  ending = true;
  ending_signal = signal;
  // The window goes at once; what is left to do before the end needs no window.
  if (window != nullptr) {
    gtk_widget_hide(window);
    gdk_display_flush(gtk_widget_get_display(window));
  }
  gtk_main_quit();
}

void Shell::Core::restart(const std::vector<std::string>& arguments) {
  // An end under way is not turned into a restart.
  if (ending) return;
  prepare_exit();
  // Up to the last moment before the new image the window's close or a signal ends the
  // process; one that came while the block was being recorded ends it instead of the relaunch.
  // The close waits among the window's events, which the loop, held up, has not met yet.
  int arrived = 0;
  const Error error = relaunch_self(arguments, [this, &arrived] {
    if (window != nullptr) dispatch_pending_window_events(window);
    arrived = end_signals != nullptr ? end_signals->hand_back() : 0;
    return !ending && arrived == 0;
  });
  if (end_signals != nullptr) end_signals->take_again();
  if (ending) return;
  if (arrived != 0) {
    end_loop(arrived);
    return;
  }
  // The running session is worth more than a restart that did not happen: say why and keep
  // going. The hook runs again at the end that comes later.
  std::fprintf(stderr, "%s\n", error.message().c_str());
  exit_prepared.store(false);
}

void Shell::Core::create_window() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script(bridge_script());
  const std::string allowed_pages = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allowed_pages.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, kBridgeHandlerName, nullptr);
  g_signal_connect(
      content, (std::string("script-message-with-reply-received::") + kBridgeHandlerName).c_str(),
      G_CALLBACK(on_script_message), this);

  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(), "user-content-manager",
                   content, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);  // the view holds it
  web_view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.window.width, config.window.height);
  GdkGeometry geometry{};
  geometry.min_width = config.window.min_width;
  geometry.min_height = config.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk::Object<GdkPixbuf> icon =
      gtk::adopt(gdk_pixbuf_new_from_data(config.window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE,
                                          8, 32, 32, 32 * 4, nullptr, nullptr));
  gtk_window_set_icon(GTK_WINDOW(window), icon.get());
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), this);

  webkit_web_view_load_uri(web_view, app_uri(config.window.page).c_str());
  gtk_widget_show_all(window);
}

// ---------------------------------------------------------------------------------------------
// Builder and shell

ShellBuilder::ShellBuilder(std::vector<std::string> command_line)
    : command_line_(std::move(command_line)) {}

ShellBuilder& ShellBuilder::plugin(std::unique_ptr<ShellPlugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

ShellBuilder& ShellBuilder::app_data_dir(DataDirProvider provider) {
  app_data_dir_ = std::move(provider);
  return *this;
}

ShellBuilder& ShellBuilder::before_exit(std::function<void()> hook) {
  before_exit_ = std::move(hook);
  return *this;
}

Result<std::unique_ptr<Shell>> ShellBuilder::build(AppConfig config) && {
  if (!gtk_init_check(nullptr, nullptr)) return fail("failed to initialize GTK (no display?)");
  g_set_application_name(config.product_name.c_str());

  auto core = std::make_shared<Shell::Core>();
  core->config = std::move(config);
  core->command_line = std::move(command_line_);
  core->plugins = std::move(plugins_);
  core->setup = std::move(setup_);
  core->invoke_handler = std::move(invoke_handler_);
  core->app_data_dir = std::move(app_data_dir_);
  core->before_exit = std::move(before_exit_);
  core->handle = std::make_shared<ShellAppHandle>(core, core->app_data_dir, core->command_line);
  // Events may be emitted before the window exists; the router holds them until the page listens.
  core->events = std::make_unique<EventRouter>(
      [raw = core.get()](const std::string& event, const std::string& payload) {
        raw->deliver_event(event, payload);
      });

  // The page keeps nothing on disk: all state lives on the native side.
  gtk::Object<WebKitWebsiteDataManager> data_manager =
      gtk::adopt(webkit_website_data_manager_new_ephemeral());
  core->web_context = new_web_context(data_manager.get());
  // One page, embedded and never navigated away from: caches of visited pages and of resources
  // fetched again would only hold memory.
  webkit_web_context_set_cache_model(core->web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(core->web_context.get(), scheme.c_str(),
                                         &serve_scheme_request, core.get(), nullptr);
  WebKitSecurityManager* security =
      webkit_web_context_get_security_manager(core->web_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  // Driving the real window from tests is possible only when the process was started for it.
  core->automation = env_var("TALLYFERN_AUTOMATION").value_or("") == "1";
  if (core->automation) {
    webkit_web_context_set_automation_allowed(core->web_context.get(), TRUE);
    g_signal_connect(core->web_context.get(), "automation-started",
                     G_CALLBACK(on_automation_started), core.get());
  }
  return std::make_unique<Shell>(std::move(core));
}

Shell::Shell(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Shell::~Shell() = default;

std::shared_ptr<AppHandle> Shell::handle() const {
  return core_->handle;
}

int Shell::run() {
  g_idle_add(&run_ready, core_.get());
  // Kept until the hook below is done: a second signal must not cut its wait short.
  EndSignals signals([core = core_.get()](int signal) { core->end_loop(signal); });
  core_->end_signals = &signals;
  const DisplayLossWatch display_loss([core = core_.get()] { core->prepare_exit(); });
  gtk_main();
  core_->end_signals = nullptr;
  core_->prepare_exit();
  return core_->ending_signal == 0 ? 0 : exit_code_for_signal(core_->ending_signal);
}

}  // namespace tallyfern
