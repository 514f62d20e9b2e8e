#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "capture/dbus_session.h"
#include "capture/image.h"
#include "common/error.h"

namespace tallyfern {

// The file GNOME Shell is asked to write: "tallyfern-shell-{pid}.png" in `dir`.
std::filesystem::path gnome_shell_target_path(const std::filesystem::path& dir);

// Asks GNOME Shell for a screenshot of the whole screen, then reads, removes and decodes the
// file it wrote. Error texts carry no prefix; the capture chain adds "gnome-shell d-bus: ".
Result<Image> gnome_shell_screenshot(const std::filesystem::path& target_dir,
                                     const DbusOptions& options);

// The object path of the request the portal will answer on for a connection with this unique
// name: ":1.42" and 812 give "/org/freedesktop/portal/desktop/request/1_42/tallyfern_812".
std::string portal_request_path(std::string_view unique_name, std::uint32_t pid);

// Asks the desktop portal for a screenshot and waits for its answer, with no time limit of its
// own (the caller bounds the wait). Returns the "uri" of the saved file exactly as sent; it
// never reads or removes that file. Error texts carry no prefix.
Result<std::string> portal_screenshot(const DbusOptions& options);

}  // namespace tallyfern
