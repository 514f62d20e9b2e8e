/*
 * Assembles the fixed application settings after checking the embedded page and the window icon,
 * and renders the content security policy from those settings. document_policy reads the script
 * hash through the page pointer stored in the config. The page must therefore outlive the config,
 * and the config must come from a successful build_app_config.
 */
#include "shell/app_config.h"

#include <fmt/format.h>

#include "main/settings.h"

namespace tallyfern {

namespace {

// The service's web domain; every subdomain of it may be reached over HTTPS.
constexpr std::string_view kServiceWildcardOrigin = "https://*.tallyfern.com";

bool well_formed_script_hash(std::string_view hash) {
  // 'sha256-' + 44 Base64 characters (32 bytes, padded) + closing quote.
  return hash.size() == 53 && hash.starts_with("'sha256-") && hash.ends_with("='");
}

}  // namespace

Result<AppConfig> build_app_config(const EmbeddedPage& page,
                                   std::span<const unsigned char> window_icon_rgba) {
  // 32 x 32 pixels at 4 bytes each make 4096 bytes.
  if (window_icon_rgba.size() != 32 * 32 * 4) {
    return fail(
        fmt::format("the window icon holds {} bytes, not 32 x 32 RGBA", window_icon_rgba.size()));
  }
  if (find_page_file(page, "/index.html") == nullptr) {
    return fail("the embedded page files hold no /index.html");
  }
  if (!well_formed_script_hash(page.script_hash)) {
    return fail(fmt::format("the embedded page's script hash {} is malformed", page.script_hash));
  }
  return AppConfig{
      .product_name = "Tallyfern - Time Tracking",
      .version = "0.1.20",
      .identifier = "com.tallyfern.tracker",
      .package_name = "tallyfern-tracker",
      .authors = "Tallyfern",
      .description = "Tallyfern hourly time tracker",
      .window =
          WindowConfig{
              .label = "main",
              .page = "index.html",
              .title = "Tallyfern - Time Tracking",
              .width = 440,
              .height = 680,
              .min_width = 380,
              .min_height = 560,
          },
      .icon_files = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                     "icons/icon.icns", "icons/icon.ico"},
      .window_icon_rgba = window_icon_rgba,
      .page = &page,
      .policy_directives =
          {
              "default-src 'self'",
              "img-src 'self' data: https:",
              fmt::format("connect-src 'self' {} {}", kDefaultApiBase, kServiceWildcardOrigin),
              "style-src 'self' 'unsafe-inline'",
          },
  };
}

std::string document_policy(const AppConfig& config) {
  std::string policy;
  for (const std::string& directive : config.policy_directives) {
    if (!policy.empty()) policy += "; ";
    policy += directive;
    // Only a default-src directive gets the script hash appended, as in "default-src 'self'
    // 'sha256-...='"; directives are joined with "; " and keep their order.
    if (directive.starts_with("default-src ")) {
      policy += ' ';
      policy += config.page->script_hash;
    }
  }
  return policy;
}

}  // namespace tallyfern
