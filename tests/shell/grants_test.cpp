/*
 * Table-driven checks of three gates: which URLs the opener may pass on, which plugin operations
 * are granted once a command name is split into plugin and operation, and which URIs count as the
 * program's own origin. Each failure names its input.
 */
#include "shell/grants.h"

#include <gtest/gtest.h>

#include "shell/origin.h"

namespace tallyfern {
namespace {

TEST(OpenerUrls, AllowsOnlyTheGrantedPatterns) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://www.tallyfern.com/ab/account-security/device-tokens", true},
      {"http://example.com", true},
      {"https://", true},
      {"mailto:someone@example.com", true},
      {"tel:+15551234567", true},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent", true},
      {"file:///etc/passwd", false},
      {"/home/user/report.pdf", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"HTTPS://example.com", false},
      {" https://example.com", false},
      {"httpsx://example.com", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(opener_url_allowed(c.url), c.allowed) << c.url;
}

TEST(PluginCommands, SplitsPluginAndOperation) {
  const auto command = parse_plugin_command("plugin:clipboard-manager|read_text");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->plugin, "clipboard-manager");
  EXPECT_EQ(command->operation, "read_text");
  // A name needs the lowercase plugin: prefix and a | between plugin and operation.
  EXPECT_FALSE(parse_plugin_command("status"));
  EXPECT_FALSE(parse_plugin_command("plugin:opener"));
  EXPECT_FALSE(parse_plugin_command("Plugin:opener|open_url"));
}

TEST(PluginCommands, GrantsReadingTheClipboardButNotWritingAndNothingUnlisted) {
  struct Case {
    const char* name;
    bool granted;
  };
  const Case cases[] = {
      {"plugin:clipboard-manager|read_text", true},
      {"plugin:clipboard-manager|write_text", false},
      {"plugin:clipboard-manager|read_image", false},
      {"plugin:opener|open_url", true},
      {"plugin:opener|open_path", false},
      {"plugin:event|listen", true},
      {"plugin:event|unlisten", true},
      {"plugin:notification|notify", true},
      {"plugin:notification|request_permission", true},
      {"plugin:shell|execute", false},
      {"plugin:fs|read_file", false},
  };
  for (const Case& c : cases) {
    // Every name in this table has the plugin: form with a |, so the parse result is dereferenced
    // directly.
    EXPECT_EQ(operation_granted(*parse_plugin_command(c.name)), c.granted) << c.name;
  }
  EXPECT_EQ(not_allowed_by_acl(*parse_plugin_command("plugin:clipboard-manager|write_text")),
            "clipboard-manager.write_text not allowed by ACL");
}

TEST(AppOrigin, AcceptsOnlyTheProgramsOwnOrigin) {
  struct Case {
    const char* uri;
    bool own;
  };
  // Scheme and host compare without case; the host must be exactly localhost, with no port or user
  // part, and a query or fragment may follow it directly.
  const Case cases[] = {
      {"tallyfern://localhost/index.html", true},
      {"tallyfern://localhost/", true},
      {"tallyfern://localhost", true},
      {"tallyfern://localhost?x", true},
      {"tallyfern://localhost#x", true},
      {"TALLYFERN://LOCALHOST/", true},
      {"tallyfern://localhost.evil.com/", false},
      {"tallyfern://localhost:8080/", false},
      {"tallyfern://localhost@evil.com/", false},
      {"tallyfern://evil/", false},
      {"https://localhost/", false},
      {"https://www.tallyfern.com/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_app_uri(c.uri), c.own) << c.uri;
  EXPECT_EQ(app_uri("index.html"), "tallyfern://localhost/index.html");
}

}  // namespace
}  // namespace tallyfern
