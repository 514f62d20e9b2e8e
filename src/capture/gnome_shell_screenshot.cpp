/*
 * Asks the GNOME Shell screenshot service on the session bus to write a PNG of the screen, then
 * reads that file, deletes it and decodes it. The bus connection runs on a private main context,
 * so the blocking call does not depend on any other loop. Each failure comes back as text prefixed
 * with the step that failed.
 */
#include <fmt/format.h>
#include <unistd.h>

#include "capture/desktop_services.h"
#include "capture/file_util.h"
#include "capture/png_codec.h"
#include "capture/text_util.h"

namespace tallyfern {

std::filesystem::path gnome_shell_target_path(const std::filesystem::path& dir) {
  // The process id keeps two running instances apart; pid 4242 gives "tallyfern-shell-4242.png".
  return dir / fmt::format("tallyfern-shell-{}.png", ::getpid());
}

Result<Image> gnome_shell_screenshot(const std::filesystem::path& target_dir,
                                     const DbusOptions& options) {
  const std::filesystem::path target = gnome_shell_target_path(target_dir);
  const std::string target_text = path_text(target);
  // A picture left by an earlier attempt must never pass for a new one.
  remove_file_quietly(target);

  PrivateMainContext context;
  auto bus = BusConnection::open(options, context);
  if (!bus) return fail(fmt::format("session bus: {}", bus.error().message()));
  auto proxy = make_proxy(*bus, "org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                          "org.gnome.Shell.Screenshot");
  if (!proxy) return fail(fmt::format("proxy: {}", proxy.error().message()));

  // No cursor, no flash.
  auto reply = call_method(proxy->get(), "Screenshot",
                           g_variant_new("(bbs)", FALSE, FALSE, target_text.c_str()), "(bs)",
                           options.call_time_limit);
  if (!reply) return fail(reply.error());
  gboolean success = FALSE;
  const gchar* used_name = nullptr;
  // "&s" borrows the name from the reply, so `used_name` stays valid only while `reply` lives.
  g_variant_get(reply->get(), "(b&s)", &success, &used_name);
  if (!success) return fail("shell reported failure");

  // The shell reports the file it wrote; a missing or empty name falls back to the path that was
  // asked for.
  const std::string chosen = (used_name != nullptr && *used_name != '\0') ? used_name : target_text;
  auto bytes = read_whole_file(chosen);
  if (!bytes) return fail(fmt::format("read {}: {}", chosen, bytes.error().message()));
  // The file is removed before decoding, so a picture that fails to decode is not left behind.
  remove_file_quietly(chosen);
  auto image = decode_png(*bytes);
  if (!image) return fail(fmt::format("decode: {}", image.error().message()));
  return image;
}

}  // namespace tallyfern
