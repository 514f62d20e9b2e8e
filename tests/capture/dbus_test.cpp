// The GNOME Shell and desktop portal back-ends against fake services on a private bus.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_chain.h"
#include "capture/desktop_services.h"
#include "capture/portal_capture.h"
#include "peers.h"
#include "support/scoped_env.h"

namespace tallyfern {
namespace {

using testing::FakeService;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

class Bus : public ::testing::Test {
 protected:
  DbusOptions options() const { return {bus_.address(), std::chrono::seconds(10)}; }

  testing::PrivateBus bus_;
  TempDir tmp_;
};

// ---- GNOME Shell ----

class GnomeShell : public Bus {
 protected:
  // Serves "Screenshot" with `reply(target_text)` after checking the arguments.
  std::unique_ptr<FakeService> shell(std::function<GVariant*(const std::string&)> reply) {
    return std::make_unique<FakeService>(
        bus_.address(), "org.gnome.Shell.Screenshot",
        [this, reply](GDBusConnection* c, GDBusMessage* call) {
          GVariant* body = g_dbus_message_get_body(call);
          if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(bbs)"))) {
            gboolean cursor = TRUE, flash = TRUE;
            const gchar* target = nullptr;
            g_variant_get(body, "(bb&s)", &cursor, &flash, &target);
            seen_target_ = target;
            seen_flags_ = cursor || flash;
          }
          testing::send_reply(c, call, reply(seen_target_));
        });
  }

  std::filesystem::path target() const { return gnome_shell_target_path(tmp_.path()); }
  static std::vector<std::uint8_t> png() {
    return testing::png_bytes(testing::pattern_image(30, 20));
  }

  std::string seen_target_;
  bool seen_flags_ = true;
};

TEST_F(GnomeShell, EmptyNameReadsTheTargetFile) {
  auto fake = shell([](const std::string& target) {
    testing::write_file(target, png());
    return g_variant_new("(bs)", TRUE, "");
  });
  auto image = gnome_shell_screenshot(tmp_.path(), options());
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width, 30u);
  EXPECT_EQ(seen_target_, target().native());
  EXPECT_FALSE(seen_flags_);  // no cursor, no flash
  EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(GnomeShell, OtherNameIsReadAndRemovedTargetStays) {
  const auto other = tmp_.path() / "elsewhere.png";
  auto fake = shell([&](const std::string& target) {
    testing::write_file(target, png());
    testing::write_file(other, png());
    return g_variant_new("(bs)", TRUE, other.c_str());
  });
  ASSERT_TRUE(gnome_shell_screenshot(tmp_.path(), options()));
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(target()));
}

TEST_F(GnomeShell, FailureFlag) {
  const auto other = tmp_.path() / "kept.png";
  testing::write_file(other, png());
  auto fake =
      shell([&](const std::string&) { return g_variant_new("(bs)", FALSE, other.c_str()); });
  EXPECT_EQ(gnome_shell_screenshot(tmp_.path(), options()).error().message(),
            "shell reported failure");
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST_F(GnomeShell, LeftoverIsRemovedSoAMissingFileIsAReadError) {
  testing::write_file(target(), png());
  auto fake = shell([](const std::string&) { return g_variant_new("(bs)", TRUE, ""); });
  EXPECT_EQ(gnome_shell_screenshot(tmp_.path(), options()).error().message(),
            "read " + target().native() + ": No such file or directory");
}

TEST_F(GnomeShell, NoImageIsADecodeErrorAndTheFileIsGone) {
  auto fake = shell([](const std::string& target) {
    testing::write_file(target, std::string("not a picture"));
    return g_variant_new("(bs)", TRUE, "");
  });
  EXPECT_EQ(gnome_shell_screenshot(tmp_.path(), options()).error().message(),
            "decode: not a PNG image");
  EXPECT_FALSE(std::filesystem::exists(target()));
}

TEST_F(GnomeShell, ReplyOfTheWrongTypeIsTheClientsText) {
  auto fake = shell([](const std::string&) { return g_variant_new("(b)", TRUE); });
  EXPECT_EQ(gnome_shell_screenshot(tmp_.path(), options()).error().message(),
            "method 'Screenshot' returned type '(b)', but expected '(bs)'");
}

TEST_F(GnomeShell, ErrorReplyAndMissingService) {
  {
    FakeService fake(bus_.address(), "org.gnome.Shell.Screenshot",
                     [](GDBusConnection* c, GDBusMessage* call) {
                       testing::send_error_reply(c, call, "org.gnome.Shell.Error.Busy", "");
                     });
    EXPECT_EQ(gnome_shell_screenshot(tmp_.path(), options()).error().message(),
              "org.gnome.Shell.Error.Busy: no details");
  }
  EXPECT_THAT(gnome_shell_screenshot(tmp_.path(), options()).error().message(),
              StartsWith("org.freedesktop.DBus.Error.ServiceUnknown: "));
}

TEST_F(GnomeShell, NoBus) {
  DbusOptions nowhere{"unix:path=" + (tmp_.path() / "none").native(), std::chrono::seconds(1)};
  EXPECT_THAT(gnome_shell_screenshot(tmp_.path(), nowhere).error().message(),
              StartsWith("session bus: "));
}

// ---- Desktop portal ----

// The sender part of a request path, written here independently of the code under test.
std::string request_path_for(const std::string& sender, const std::string& token) {
  std::string part = sender.substr(sender.find_first_not_of(':'));
  for (char& c : part) c = c == '.' ? '_' : c;
  return "/org/freedesktop/portal/desktop/request/" + part + "/" + token;
}

struct PortalCall {
  std::string sender;
  std::string parent;
  std::string token;
  bool interactive = true;
  bool modal = true;
  std::string path() const { return request_path_for(sender, token); }
};

class Portal : public Bus {
 protected:
  enum class Order { ReplyFirst, ResponseFirst };

  // Serves "Screenshot": `answer` gives the Response body (nullptr: no answer yet). With
  // `own_token`, the portal ignores the caller's token and answers on a handle of its own.
  std::unique_ptr<FakeService> portal(std::function<GVariant*()> answer,
                                      Order order = Order::ReplyFirst, std::string own_token = "") {
    return std::make_unique<FakeService>(
        bus_.address(), "org.freedesktop.portal.Desktop",
        [this, answer, order, own_token](GDBusConnection* c, GDBusMessage* call) {
          PortalCall seen = read_call(call);
          {
            std::lock_guard lock(mutex_);
            calls_.push_back(seen);
          }
          if (!own_token.empty()) seen.token = own_token;
          GVariant* body = answer();
          if (body != nullptr && order == Order::ResponseFirst) respond(c, seen, body);
          testing::send_reply(c, call, g_variant_new("(o)", seen.path().c_str()));
          if (body != nullptr && order == Order::ReplyFirst) respond(c, seen, body);
        });
  }

  static PortalCall read_call(GDBusMessage* call) {
    PortalCall seen;
    seen.sender = g_dbus_message_get_sender(call);
    GVariant* body = g_dbus_message_get_body(call);
    const gchar* parent = nullptr;
    GVariant* options = nullptr;
    g_variant_get(body, "(&s@a{sv})", &parent, &options);
    seen.parent = parent;
    const gchar* token = nullptr;
    if (g_variant_lookup(options, "handle_token", "&s", &token)) seen.token = token;
    gboolean flag = TRUE;
    if (g_variant_lookup(options, "interactive", "b", &flag)) seen.interactive = flag;
    if (g_variant_lookup(options, "modal", "b", &flag)) seen.modal = flag;
    g_variant_unref(options);
    return seen;
  }

  static void respond(GDBusConnection* c, const PortalCall& to, GVariant* body) {
    g_dbus_connection_emit_signal(c, to.sender.c_str(), to.path().c_str(),
                                  "org.freedesktop.portal.Request", "Response", body, nullptr);
  }

  static GVariant* response(guint32 code, const char* key = nullptr, GVariant* value = nullptr) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (key != nullptr) g_variant_builder_add(&results, "{sv}", key, value);
    return g_variant_new("(ua{sv})", code, &results);
  }

  std::vector<PortalCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::mutex mutex_;
  std::vector<PortalCall> calls_;
};

struct AnswerCase {
  const char* name;
  std::function<GVariant*()> body;
  Result<std::string> expected;
};

TEST_F(Portal, AnswersByCode) {
  const AnswerCase cases[] = {
      {"uri", [] { return response(0, "uri", g_variant_new_string("file:///x/a%20b.png")); },
       std::string("file:///x/a%20b.png")},
      {"any scheme", [] { return response(0, "uri", g_variant_new_string("https://h/p")); },
       std::string("https://h/p")},
      {"no uri", [] { return response(0); }, fail("response carried no uri")},
      {"denied", [] { return response(1); }, fail("screenshot permission denied")},
      {"ended", [] { return response(2); }, fail("request ended (code 2)")},
  };
  for (const AnswerCase& c : cases) {
    auto fake = portal(c.body);
    auto uri = portal_screenshot(options());
    if (c.expected) {
      ASSERT_TRUE(uri) << c.name << ": " << uri.error().message();
      EXPECT_EQ(*uri, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(uri) << c.name;
      EXPECT_EQ(uri.error().message(), c.expected.error().message()) << c.name;
    }
  }
}

TEST_F(Portal, MalformedAnswers) {
  {
    auto fake = portal([] { return response(0, "uri", g_variant_new_object_path("/a/b")); });
    EXPECT_THAT(portal_screenshot(options()).error().message(), StartsWith("uri: "));
  }
  {
    auto fake = portal([] { return g_variant_new("(u)", 0u); });
    EXPECT_THAT(portal_screenshot(options()).error().message(), StartsWith("bad response: "));
  }
}

TEST_F(Portal, SendsTheRequestAsSpecifiedAndHearsAnEarlyResponse) {
  auto fake = portal([] { return response(0, "uri", g_variant_new_string("file:///early")); },
                     Order::ResponseFirst);
  auto uri = portal_screenshot(options());
  ASSERT_TRUE(uri) << uri.error().message();
  EXPECT_EQ(*uri, "file:///early");
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].parent, "");
  EXPECT_EQ(seen[0].token, "tallyfern_" + std::to_string(::getpid()));
  EXPECT_FALSE(seen[0].interactive);
  EXPECT_FALSE(seen[0].modal);
}

TEST_F(Portal, IgnoresAResponseFromAnyoneButThePortal) {
  // Another client on the bus answers first on the request path; only the portal counts.
  auto fake = std::make_unique<FakeService>(
      bus_.address(), "org.freedesktop.portal.Desktop",
      [this](GDBusConnection* c, GDBusMessage* call) {
        PortalCall seen = read_call(call);
        FakeService rogue(bus_.address(), "org.example.Rogue",
                          [](GDBusConnection*, GDBusMessage*) {});
        respond(rogue.connection(), seen,
                response(0, "uri", g_variant_new_string("file:///etc/passwd")));
        g_dbus_connection_flush_sync(rogue.connection(), nullptr, nullptr);
        testing::send_reply(c, call, g_variant_new("(o)", seen.path().c_str()));
        respond(c, seen, response(0, "uri", g_variant_new_string("file:///genuine")));
      });
  auto uri = portal_screenshot(options());
  ASSERT_TRUE(uri) << uri.error().message();
  EXPECT_EQ(*uri, "file:///genuine");
}

TEST_F(Portal, TakesTheAnswerOnAHandleOfThePortalsChoosing) {
  for (Order order : {Order::ReplyFirst, Order::ResponseFirst}) {
    auto fake = portal([] { return response(0, "uri", g_variant_new_string("file:///chosen")); },
                       order, "portal_chosen_7");
    // Far below the 60 seconds the chain allows and far above the moment an answer that is
    // heard takes: an attempt that waits on the wrong path runs into it and fails.
    auto uri = request_portal_uri([this] { return portal_screenshot(options()); },
                                  std::chrono::seconds(20));
    ASSERT_TRUE(uri) << uri.error().message();
    EXPECT_EQ(*uri, "file:///chosen");
  }
}

TEST_F(Portal, SkipsAnswersToOtherRequests) {
  // The portal answers another request of ours first, then this one.
  FakeService fake(bus_.address(), "org.freedesktop.portal.Desktop",
                   [](GDBusConnection* c, GDBusMessage* call) {
                     PortalCall seen = read_call(call);
                     PortalCall other = seen;
                     other.token = "someone_else_1";
                     respond(c, other, response(1));
                     testing::send_reply(c, call, g_variant_new("(o)", seen.path().c_str()));
                     respond(c, other, response(2));
                     respond(c, seen, response(0, "uri", g_variant_new_string("file:///mine")));
                   });
  auto uri =
      request_portal_uri([this] { return portal_screenshot(options()); }, std::chrono::seconds(20));
  ASSERT_TRUE(uri) << uri.error().message();
  EXPECT_EQ(*uri, "file:///mine");
}

TEST_F(Portal, CallErrorsAndNoBus) {
  EXPECT_THAT(portal_screenshot(options()).error().message(),
              StartsWith("call: org.freedesktop.DBus.Error.ServiceUnknown: "));
  DbusOptions nowhere{"unix:path=" + (tmp_.path() / "none").native(), std::chrono::seconds(1)};
  EXPECT_THAT(portal_screenshot(nowhere).error().message(), StartsWith("session bus: "));
}

TEST_F(Portal, ClosedConnectionEndsTheWait) {
  std::promise<void> replied;
  FakeService fake(bus_.address(), "org.freedesktop.portal.Desktop",
                   [&](GDBusConnection* c, GDBusMessage* call) {
                     testing::send_reply(c, call,
                                         g_variant_new("(o)", read_call(call).path().c_str()));
                     g_dbus_connection_flush_sync(c, nullptr, nullptr);
                     replied.set_value();
                   });
  auto pending = std::async(std::launch::async, [this] { return portal_screenshot(options()); });
  replied.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the reply arrive
  bus_.stop();
  EXPECT_EQ(pending.get().error().message(), "portal closed without a response");
}

// ---- The portal step of the chain ----

TEST_F(Portal, ChainReadsDecodesAndRemovesTheFile) {
  const auto file = tmp_.path() / "Screenshot one.png";
  testing::write_file(file, testing::png_bytes(testing::pattern_image(40, 10)));
  const std::string uri = "file://" + (tmp_.path() / "Screenshot%20one.png").native();
  auto fake = portal([&] { return response(0, "uri", g_variant_new_string(uri.c_str())); });
  auto image = capture_with_portal([this] { return portal_screenshot(options()); },
                                   std::chrono::seconds(10));
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width, 40u);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(Portal, ChainFileErrors) {
  const auto missing = tmp_.path() / "gone.png";
  EXPECT_EQ(capture_with_portal([&] { return Result<std::string>("file://" + missing.native()); },
                                std::chrono::seconds(5))
                .error()
                .message(),
            "read " + missing.native() + ": No such file or directory");
  const auto junk = tmp_.path() / "junk.png";
  testing::write_file(junk, std::string("junk"));
  EXPECT_EQ(capture_with_portal([&] { return Result<std::string>("file://" + junk.native()); },
                                std::chrono::seconds(5))
                .error()
                .message(),
            "decode: not a PNG image");
  EXPECT_FALSE(std::filesystem::exists(junk));
  EXPECT_EQ(
      capture_with_portal([] { return Result<std::string>(fail("screenshot permission denied")); },
                          std::chrono::seconds(5))
          .error()
          .message(),
      "screenshot permission denied");
}

TEST_F(Portal, UnansweredRequestTimesOutAndIsJoinedNotRepeated) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const auto file = tmp_.path() / "late.png";
  testing::write_file(file, testing::png_bytes(testing::pattern_image(12, 12)));
  const std::string uri = "file://" + file.native();
  FakeService fake(bus_.address(), "org.freedesktop.portal.Desktop",
                   [&](GDBusConnection* c, GDBusMessage* call) {
                     PortalCall seen = read_call(call);
                     {
                       std::lock_guard lock(mutex_);
                       calls_.push_back(seen);
                     }
                     testing::send_reply(c, call, g_variant_new("(o)", seen.path().c_str()));
                     released.wait();  // the user is thinking about the dialog
                     respond(c, seen, response(0, "uri", g_variant_new_string(uri.c_str())));
                   });
  auto request = [this] { return portal_screenshot(options()); };

  auto first = capture_with_portal(request, std::chrono::milliseconds(200));
  EXPECT_EQ(first.error().message(),
            "timed out waiting for the portal (permission dialog unanswered?)");

  // A second attempt while the first request is still open waits for that one's answer.
  auto second = std::async(std::launch::async,
                           [&] { return capture_with_portal(request, std::chrono::seconds(10)); });
  while (calls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release.set_value();
  auto image = second.get();
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width, 12u);
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(Portal, LateAnswerNobodyWaitsForIsDropped) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> answered;
  const auto file = tmp_.path() / "late.png";
  testing::write_file(file, testing::png_bytes(testing::pattern_image(12, 12)));
  const std::string uri = "file://" + file.native();
  FakeService fake(bus_.address(), "org.freedesktop.portal.Desktop",
                   [&](GDBusConnection* c, GDBusMessage* call) {
                     PortalCall seen = read_call(call);
                     {
                       std::lock_guard lock(mutex_);
                       calls_.push_back(seen);
                     }
                     testing::send_reply(c, call, g_variant_new("(o)", seen.path().c_str()));
                     if (calls().size() == 1) {
                       released.wait();
                       respond(c, seen, response(0, "uri", g_variant_new_string(uri.c_str())));
                       g_dbus_connection_flush_sync(c, nullptr, nullptr);
                       answered.set_value();
                     } else {
                       respond(c, seen, response(1));
                     }
                   });
  auto request = [this] { return portal_screenshot(options()); };
  EXPECT_FALSE(capture_with_portal(request, std::chrono::milliseconds(200)));
  release.set_value();
  answered.get_future().wait();
  while (portal_request_pending()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Once the open request has ended, the next attempt makes a request of its own; the file the
  // late answer named is neither read nor removed.
  EXPECT_EQ(capture_with_portal(request, std::chrono::seconds(10)).error().message(),
            "screenshot permission denied");
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(file));
}

// ---- The bus itself ----

// A desktop has a portal installed, and a session bus of the stock configuration would start it
// (or anything else found under $XDG_DATA_HOME/dbus-1/services) on the first call. The tests'
// bus must not: its only peers are the ones a test starts.
TEST(PrivateBusTest, StartsNoInstalledService) {
  TempDir data_home;
  const auto services = data_home.path() / "dbus-1" / "services";
  std::filesystem::create_directories(services);
  const auto started = data_home.path() / "portal-started";
  const auto portal = data_home.path() / "portal";
  testing::write_file(portal, "#!/bin/sh\ntouch '" + started.native() + "'\n");
  std::filesystem::permissions(portal, std::filesystem::perms::owner_all);
  testing::write_file(
      services / "org.freedesktop.portal.Desktop.service",
      "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=" + portal.native() + "\n");
  const testing::ScopedEnv xdg_data_home("XDG_DATA_HOME", data_home.path().c_str());

  testing::PrivateBus bus;
  EXPECT_THAT(portal_screenshot({bus.address(), std::chrono::seconds(10)}).error().message(),
              StartsWith("call: org.freedesktop.DBus.Error.ServiceUnknown: "));
  EXPECT_FALSE(std::filesystem::exists(started));
}

// ---- The whole chain when every path fails ----

// A chain with no display and no tool, so that only its two bus paths are left to try.
CaptureSetup only_the_bus_paths(const std::filesystem::path& tmp, const std::string& bus_address) {
  const auto empty = tmp / "empty";
  std::filesystem::create_directory(empty);
  CaptureSetup setup;
  setup.display = "not a display";
  setup.tool_path = empty.native();
  setup.bus_address = bus_address;
  return setup;
}

TEST_F(Bus, WholeChainMessage) {
  auto image = capture_image(only_the_bus_paths(tmp_.path(), bus_.address()));
  ASSERT_FALSE(image);
  const std::string text = image.error().message();
  EXPECT_THAT(text, StartsWith("enumerate monitors: "));
  EXPECT_THAT(text, HasSubstr("; no working Linux screen-capture path. no screenshot tool (tried: "
                              "none installed); gnome-shell d-bus: "
                              "org.freedesktop.DBus.Error.ServiceUnknown: "));
  EXPECT_THAT(text,
              HasSubstr("; desktop portal: call: org.freedesktop.DBus.Error.ServiceUnknown: "));
  EXPECT_THAT(text, ::testing::EndsWith(
                        ". Fix: allow the screenshot prompt if one appeared, or install your "
                        "desktop's tool (GNOME: `sudo apt install gnome-screenshot`, KDE: "
                        "`spectacle`, Sway/Hyprland: `grim`)"));
}

// A bus that takes connections and never says a word: the socket listens, and what a client
// sends waits in its queue unread.
class SilentBus {
 public:
  explicit SilentBus(const std::filesystem::path& path)
      : path_(path), fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.native().copy(address.sun_path, sizeof(address.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on " << path;
    }
  }
  ~SilentBus() { ::close(fd_); }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;
  std::string address() const { return "unix:path=" + path_.native(); }
  int fd() const { return fd_; }

 private:
  std::filesystem::path path_;
  int fd_;
};

// Where a bus that lets its clients in falls silent.
enum class SilentFrom {
  Hello,             // a client's first call on the bus
  TheCallAfterHello  // Hello is answered, nothing after it
};

// A bus that lets every client in as a message bus does (the SASL EXTERNAL handshake, file
// descriptor passing agreed), answers Hello or not, and then never answers a message. It
// serves one client at a time, until that client hangs up, so the client meets silence, not a
// hang-up.
class LettingInBus {
 public:
  LettingInBus(const std::filesystem::path& path, SilentFrom silent_from)
      : listener_(path), silent_from_(silent_from) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe failed";
    server_ = std::thread([this] { serve(); });
  }
  ~LettingInBus() {
    ::close(stop_[1]);  // wakes the server wherever it waits
    server_.join();
    ::close(stop_[0]);
    for (int client : clients_) ::close(client);
  }
  LettingInBus(const LettingInBus&) = delete;
  LettingInBus& operator=(const LettingInBus&) = delete;

  std::string address() const { return listener_.address(); }
  // Clients that were let in and then sent their Hello.
  int hellos_heard() const { return hellos_.load(); }
  // The member of every call the bus left unanswered, in the order heard.
  std::vector<std::string> unanswered_calls() const {
    std::lock_guard lock(mutex_);
    return unanswered_;
  }

 private:
  static constexpr const char* kGuid = "0123456789abcdef0123456789abcdef";
  static constexpr std::size_t kFixedHeaderSize = 16;

  void serve() {
    while (wait_readable(listener_.fd())) {
      const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      clients_.push_back(client);
      std::string stream;
      if (!let_in(client, stream)) continue;
      while (GObjectPtr<GDBusMessage> call = read_message(client, stream)) {
        const std::string member = g_dbus_message_get_member(call.get()) != nullptr
                                       ? g_dbus_message_get_member(call.get())
                                       : "";
        if (member == "Hello") ++hellos_;
        if (member == "Hello" && silent_from_ == SilentFrom::TheCallAfterHello) {
          answer_hello(client, call.get());
          continue;
        }
        std::lock_guard lock(mutex_);
        unanswered_.push_back(member);
      }
    }
  }

  // Answers the client's handshake line by line until its BEGIN; what follows BEGIN is the
  // start of the message stream and goes to `rest`.
  bool let_in(int client, std::string& rest) const {
    std::string buffer;
    while (true) {
      const auto end = buffer.find("\r\n");
      if (end == std::string::npos) {
        if (!read_more(client, buffer)) return false;
        continue;
      }
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      line.erase(0, line.find_first_not_of('\0'));  // the credentials byte the client opens with
      if (line == "BEGIN") {
        rest = std::move(buffer);
        return true;
      }
      if (!send_all(client, answer_to(line))) return false;
    }
  }

  static std::string answer_to(const std::string& line) {
    if (line.starts_with("AUTH EXTERNAL ") || line.starts_with("DATA")) {
      return std::string("OK ") + kGuid + "\r\n";
    }
    if (line == "AUTH EXTERNAL") return "DATA\r\n";  // asks for the identity
    if (line.starts_with("AUTH")) return "REJECTED EXTERNAL\r\n";
    if (line == "NEGOTIATE_UNIX_FD") return "AGREE_UNIX_FD\r\n";
    return "ERROR\r\n";
  }

  // The next whole message of the client's stream, or nothing once the client hangs up or the
  // bus stops.
  GObjectPtr<GDBusMessage> read_message(int client, std::string& stream) const {
    while (stream.size() < kFixedHeaderSize) {
      if (!read_more(client, stream)) return nullptr;
    }
    auto* bytes = reinterpret_cast<guchar*>(stream.data());
    const gssize size = g_dbus_message_bytes_needed(bytes, kFixedHeaderSize, nullptr);
    if (size <= 0) return nullptr;
    while (stream.size() < static_cast<std::size_t>(size)) {
      if (!read_more(client, stream)) return nullptr;
    }
    GObjectPtr<GDBusMessage> message(g_dbus_message_new_from_blob(
        reinterpret_cast<guchar*>(stream.data()), static_cast<gsize>(size),
        G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, nullptr));
    stream.erase(0, static_cast<std::size_t>(size));
    return message;
  }

  // Gives the client the unique name a message bus would.
  static void answer_hello(int client, GDBusMessage* hello) {
    GObjectPtr<GDBusMessage> reply(g_dbus_message_new_method_reply(hello));
    g_dbus_message_set_serial(reply.get(), 1);
    g_dbus_message_set_sender(reply.get(), "org.freedesktop.DBus");
    g_dbus_message_set_destination(reply.get(), ":1.1");
    g_dbus_message_set_body(reply.get(), g_variant_new("(s)", ":1.1"));
    gsize size = 0;
    GCharPtr blob(reinterpret_cast<gchar*>(g_dbus_message_to_blob(
        reply.get(), &size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, nullptr)));
    if (!blob || !send_all(client, std::string(blob.get(), size))) {
      ADD_FAILURE() << "could not answer Hello";
    }
  }

  static bool send_all(int client, const std::string& bytes) {
    return ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  bool read_more(int client, std::string& buffer) const {
    char chunk[512];
    if (!wait_readable(client)) return false;
    const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // False once the bus is stopping.
  bool wait_readable(int fd) const {
    pollfd fds[] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    return fds[1].revents == 0;
  }

  SilentBus listener_;  // listens; this bus's own thread accepts and answers
  SilentFrom silent_from_;
  int stop_[2] = {-1, -1};
  std::vector<int> clients_;
  std::atomic<int> hellos_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> unanswered_;
  std::thread server_;
};

// Opening the connection has the call's time limit: a bus that never answers the handshake
// fails both back-ends instead of holding the chain.
TEST(SilentBusTest, OpeningTheConnectionHasTheCallTimeLimit) {
  TempDir tmp;
  SilentBus bus(tmp.path() / "bus");
  CaptureSetup setup = only_the_bus_paths(tmp.path(), bus.address());
  setup.dbus_call_time_limit = std::chrono::milliseconds(200);
  auto image = capture_image(setup);
  ASSERT_FALSE(image);
  EXPECT_THAT(image.error().message(),
              HasSubstr("; gnome-shell d-bus: session bus: no answer within 200 ms; desktop "
                        "portal: session bus: no answer within 200 ms. Fix: "));
}

// The text of the chain's failure with only its two bus paths left, on the bus at
// `bus_address`, and a call time limit of 200 ms. A guard far above a few steps of 200 ms and
// far below the 25 s that the bus client gives a call of its own: an attempt that waits that
// out fails the test.
std::string failure_of_the_bus_paths(const std::filesystem::path& tmp,
                                     const std::string& bus_address) {
  CaptureSetup setup = only_the_bus_paths(tmp, bus_address);
  setup.dbus_call_time_limit = std::chrono::milliseconds(200);
  auto capture = std::async(std::launch::async, [&setup] { return capture_image(setup); });
  if (capture.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the chain waited for the bus beyond the time limit";
  }
  auto image = capture.get();
  return image ? "" : image.error().message();
}

// The bus's Hello call belongs to opening the connection and has the same limit: a bus that
// lets both back-ends in and then never answers their Hello fails them instead of holding the
// chain for the bus client's own call time-out on each.
TEST(SilentBusTest, TheBusHelloHasTheCallTimeLimitToo) {
  TempDir tmp;
  LettingInBus bus(tmp.path() / "bus", SilentFrom::Hello);
  EXPECT_THAT(failure_of_the_bus_paths(tmp.path(), bus.address()),
              HasSubstr("; gnome-shell d-bus: session bus: no answer within 200 ms; desktop "
                        "portal: session bus: no answer within 200 ms. Fix: "));
  EXPECT_EQ(bus.hellos_heard(), 2);  // each back-end got as far as its Hello
}

// A proxy for a well-known name asks the bus about the name before anything else, and that
// question has the call limit too: a bus that lets both back-ends in and answers their Hello,
// then never answers again, fails them at the limit instead of at the bus client's own 25 s.
TEST(SilentBusTest, AskingForTheNamesOwnerHasTheCallTimeLimitToo) {
  TempDir tmp;
  LettingInBus bus(tmp.path() / "bus", SilentFrom::TheCallAfterHello);
  EXPECT_THAT(failure_of_the_bus_paths(tmp.path(), bus.address()),
              HasSubstr("; gnome-shell d-bus: proxy: no answer within 200 ms; desktop portal: "
                        "request proxy: no answer within 200 ms. Fix: "));
  EXPECT_EQ(bus.hellos_heard(), 2);
  // What each back-end waited for: its proxy's question about the name (depending on the bus
  // client's version, who owns it or that its service be started). The proxy's match rules
  // come and go beside it, and nothing waits for their answer.
  std::vector<std::string> waited_for = bus.unanswered_calls();
  std::erase_if(waited_for, [](const std::string& member) {
    return member == "AddMatch" || member == "RemoveMatch";
  });
  EXPECT_THAT(waited_for,
              ::testing::AllOf(::testing::SizeIs(2), ::testing::Each(::testing::AnyOf(
                                                         "GetNameOwner", "StartServiceByName"))));
}

}  // namespace
}  // namespace tallyfern
