#include <gtest/gtest.h>

#include "capture/desktop_services.h"
#include "capture/portal_capture.h"
#include "capture/text_util.h"

namespace tallyfern {
namespace {

TEST(PercentDecode, ByteWise) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/Pictures/Screenshot%20one.png", "/home/u/Pictures/Screenshot one.png"},
      {"%41%62", "Ab"},
      {"a%4", "a%4"},
      {"a%", "a%"},
      {"%zz%2", "%zz%2"},
      {"%2f%2F", "//"},
      {"%%41", "%A"},
      {"%C3%A9", "\xC3\xA9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(PortalUri, FileSchemeOnly) {
  EXPECT_EQ(portal_uri_path("file:///home/u/Pictures/Screenshot%20one.png")->native(),
            "/home/u/Pictures/Screenshot one.png");
  EXPECT_EQ(portal_uri_path("https://example.org/a.png").error().message(),
            "unexpected uri scheme: https://example.org/a.png");
  EXPECT_EQ(portal_uri_path("FILE:///a.png").error().message(),
            "unexpected uri scheme: FILE:///a.png");
  EXPECT_EQ(portal_uri_path("file:///a%FF.png").error().message().rfind("uri path not utf-8: ", 0),
            0u);
}

TEST(PortalRequestPath, FromUniqueNameAndProcessId) {
  EXPECT_EQ(portal_request_path(":1.42", 812),
            "/org/freedesktop/portal/desktop/request/1_42/tallyfern_812");
}

TEST(Utf8, ValidationAndLossyText) {
  EXPECT_FALSE(first_invalid_utf8("plain é ✓ 😀"));
  EXPECT_EQ(first_invalid_utf8("ab\xFF"), 2u);
  EXPECT_EQ(first_invalid_utf8("\xC0\xAF"), 0u);      // overlong
  EXPECT_EQ(first_invalid_utf8("\xED\xA0\x80"), 0u);  // surrogate
  EXPECT_EQ(lossy_utf8("/tmp/a\xFFz"), "/tmp/a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace tallyfern
