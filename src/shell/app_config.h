#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "shell/embedded_page.h"

namespace tallyfern {

struct WindowConfig {
  std::string label;
  std::string page;  // a path inside the embedded page files
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

// Everything the shell is built from. Fixed at build time; nothing is read at run time.
struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string authors;
  std::string description;
  WindowConfig window;
  std::vector<std::string> icon_files;              // the set kept for packaging, in order
  std::span<const unsigned char> window_icon_rgba;  // 32 x 32 RGBA, 4,096 bytes
  const EmbeddedPage* page = nullptr;
  // The policy's four directives, before the script's hash is added.
  std::vector<std::string> policy_directives;
};

// Builds the configuration around the embedded page and icon; fails when the page lacks its
// document or a well-formed script hash, or the icon is not 32 x 32 RGBA.
Result<AppConfig> build_app_config(const EmbeddedPage& page,
                                   std::span<const unsigned char> window_icon_rgba);

// The policy sent with the document: the four directives, with the page's script admitted by
// its hash beside 'self' in default-src (there is no script-src).
std::string document_policy(const AppConfig& config);

}  // namespace tallyfern
