/*
 * Checks the application description built from the embedded fixture page and the built-in window
 * icon. It covers the product identity, the single window's sizes and limits, the icon files, and
 * the content security policy that carries the page's script hash. build_app_config refuses a page
 * without its document, a malformed hash and an icon of the wrong size.
 */
#include "shell/app_config.h"

#include <gtest/gtest.h>

#include "fixture_page.h"
#include "shell/window_icon.h"

namespace tallyfern {
namespace {

TEST(AppConfig, DescribesTheProductAndItsOneWindow) {
  Result<AppConfig> config = build_app_config(fixture_page_files(), window_icon_rgba());
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->product_name, "Tallyfern - Time Tracking");
  EXPECT_EQ(config->version, "0.1.20");
  EXPECT_EQ(config->identifier, "com.tallyfern.tracker");
  EXPECT_EQ(config->window.label, "main");
  EXPECT_EQ(config->window.title, "Tallyfern - Time Tracking");
  EXPECT_EQ(config->window.page, "index.html");
  EXPECT_EQ(std::pair(config->window.width, config->window.height), std::pair(440, 680));
  EXPECT_EQ(std::pair(config->window.min_width, config->window.min_height), std::pair(380, 560));
  // 32 × 32 pixels at 4 bytes each is 4096 bytes.
  EXPECT_EQ(config->window_icon_rgba.size(), 4096u);
  EXPECT_EQ(config->icon_files, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                          "icons/128x128@2x.png", "icons/icon.icns",
                                                          "icons/icon.ico"}));
}

TEST(AppConfig, WindowIconIsOpaqueAtItsCentreAndTransparentOutsideTheSquare) {
  const auto icon = window_icon_rgba();
  // Alpha is the fourth byte of each pixel in row-major order; for (16, 16) that is (16 × 32 + 16)
  // × 4 + 3 = 2115.
  auto alpha = [&](int x, int y) { return icon[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(16, 16), 255);
  EXPECT_EQ(alpha(0, 0), 0);  // the square's rounded corner
}

TEST(AppConfig, DocumentPolicyHasFourDirectivesAndAdmitsTheScriptByItsHash) {
  Result<AppConfig> config = build_app_config(fixture_page_files(), window_icon_rgba());
  ASSERT_TRUE(config);
  EXPECT_EQ(document_policy(*config),
            "default-src 'self' " + std::string(fixture_page_files().script_hash) +
                "; img-src 'self' data: https:"
                "; connect-src 'self' https://api.tallyfern.com https://*.tallyfern.com"
                "; style-src 'self' 'unsafe-inline'");
}

TEST(AppConfig, RefusesAPageWithoutDocumentOrWithAMalformedHash) {
  const EmbeddedPage& good = fixture_page_files();
  // The files are sorted by path with index.html last, so first(size − 1) drops exactly the
  // document.
  ASSERT_EQ(good.files.front().path, "/assets/index-fixture.css");  // sorted: index.html is last
  const EmbeddedPage without_index{good.files.first(good.files.size() - 1), good.script_hash};
  EXPECT_FALSE(build_app_config(without_index, window_icon_rgba()));
  // A hash too short to be a sha256 value is refused, with an error text that mentions
  // "malformed".
  const EmbeddedPage bad_hash{good.files, "'sha256-short'"};
  Result<AppConfig> config = build_app_config(bad_hash, window_icon_rgba());
  ASSERT_FALSE(config);
  EXPECT_NE(config.error().message().find("malformed"), std::string::npos);
  // 16 zero bytes instead of the 4096 a window icon takes; the build is refused.
  const unsigned char tiny_icon[16] = {};
  EXPECT_FALSE(build_app_config(good, tiny_icon));
}

}  // namespace
}  // namespace tallyfern
