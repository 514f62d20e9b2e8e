#include "capture/first_monitor.h"

#include <fmt/format.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "capture/pixel_layout.h"

namespace tallyfern {

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "cannot open display (connection error)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request too long";
    case XCB_CONN_CLOSED_PARSE_ERR: return "cannot open display (no usable display name)";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "cannot open display (no such screen)";
    default: return fmt::format("cannot open display (error {})", code);
  }
}

std::string x_error_text(const char* request, xcb_generic_error_t* error) {
  if (error == nullptr) return fmt::format("{}: no reply from the X server", request);
  return fmt::format("{}: X error {}", request, error->error_code);
}

// The open display, its root window and the pixel layout of the root visual.
struct Screen {
  XcbConnection connection;
  xcb_screen_t* screen = nullptr;
};

Result<Screen> open_screen(const std::optional<std::string>& display) {
  int screen_number = 0;
  XcbConnection connection(xcb_connect(display ? display->c_str() : nullptr, &screen_number));
  if (const int code = xcb_connection_has_error(connection.get()); code != 0) {
    return fail(connection_error_text(code));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return fail("cannot open display (no such screen)");
  return Screen{std::move(connection), it.data};
}

Result<std::vector<MonitorRect>> list_monitors(const Screen& screen) {
  xcb_connection_t* c = screen.connection.get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
  if (ext == nullptr || !ext->present) return fail("RandR extension not available");
  xcb_generic_error_t* raw_error = nullptr;
  XcbReply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), &raw_error));
  XcbReply<xcb_generic_error_t> version_error(raw_error);
  if (!version) return fail(x_error_text("RandR version", raw_error));
  if (version->major_version < 1 || (version->major_version == 1 && version->minor_version < 5)) {
    return fail(fmt::format("RandR {}.{} has no monitor list", version->major_version,
                            version->minor_version));
  }
  raw_error = nullptr;
  XcbReply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
      c, xcb_randr_get_monitors(c, screen.screen->root, 1), &raw_error));
  XcbReply<xcb_generic_error_t> monitors_error(raw_error);
  if (!reply) return fail(x_error_text("RandR GetMonitors", raw_error));
  std::vector<MonitorRect> monitors;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    monitors.push_back({it.data->x, it.data->y, it.data->width, it.data->height});
  }
  return monitors;
}

const xcb_visualtype_t* root_visual(const xcb_screen_t* screen) {
  for (auto depth = xcb_screen_allowed_depths_iterator(screen); depth.rem > 0;
       xcb_depth_next(&depth)) {
    for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem > 0;
         xcb_visualtype_next(&visual)) {
      if (visual.data->visual_id == screen->root_visual) return visual.data;
    }
  }
  return nullptr;
}

unsigned bits_per_pixel(xcb_connection_t* c, std::uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  for (auto format = xcb_setup_pixmap_formats_iterator(setup); format.rem > 0;
       xcb_format_next(&format)) {
    if (format.data->depth == depth) return format.data->bits_per_pixel;
  }
  return 0;
}

// The frame is fetched in strips of about this many bytes, not in one request for the whole
// monitor. A whole-screen reply is several megabytes, which the heap maps afresh for every
// capture, and touching that many new pages costs far more than the extra round trips. A strip
// this small goes back into the heap when it has been converted and the next one reuses its
// pages. The server may draw between two strips; a screenshot taken over a few milliseconds is
// no worse for that.
constexpr std::size_t kStripBytes = 64 * 1024;

Result<Image> capture_monitor(const Screen& screen, const MonitorRect& monitor) {
  xcb_connection_t* c = screen.connection.get();
  if (monitor.width == 0 || monitor.height == 0) return fail("monitor has no area");
  const std::uint8_t depth = screen.screen->root_depth;
  const xcb_visualtype_t* visual = root_visual(screen.screen);
  const unsigned bpp = bits_per_pixel(c, depth);
  if (visual == nullptr || (bpp != 16 && bpp != 24 && bpp != 32)) {
    return fail(fmt::format("unsupported pixel layout (depth {}, {} bits per pixel)", depth, bpp));
  }
  const xcb_setup_t* setup = xcb_get_setup(c);
  const unsigned pad = setup->bitmap_format_scanline_pad;
  const std::size_t stride = (std::size_t{monitor.width} * bpp + pad - 1) / pad * pad / 8;
  const PixelLayout layout{bpp, setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST,
                           visual->red_mask, visual->green_mask, visual->blue_mask};
  const auto strip_rows =
      static_cast<std::uint32_t>(std::clamp<std::size_t>(kStripBytes / stride, 1, monitor.height));

  Image image = make_image(monitor.width, monitor.height, ColorType::Rgba, 8);
  for (std::uint32_t y = 0; y < monitor.height; y += strip_rows) {
    const std::uint32_t rows = std::min(strip_rows, monitor.height - y);
    xcb_generic_error_t* raw_error = nullptr;
    XcbReply<xcb_get_image_reply_t> reply(
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen.screen->root,
                                          monitor.x, static_cast<std::int16_t>(monitor.y + y),
                                          monitor.width, static_cast<std::uint16_t>(rows), ~0u),
                            &raw_error));
    XcbReply<xcb_generic_error_t> image_error(raw_error);
    if (!reply) return fail(x_error_text("GetImage", raw_error));
    if (reply->depth != depth) {
      return fail(fmt::format("GetImage: depth {} instead of {}", reply->depth, depth));
    }
    const auto length = static_cast<std::size_t>(xcb_get_image_data_length(reply.get()));
    if (length < stride * rows) return fail("GetImage: short reply");
    convert_rows_to_rgba(layout, xcb_get_image_data(reply.get()), stride, y, rows, image);
  }
  return image;
}

}  // namespace

Result<Image> capture_first_monitor(const std::optional<std::string>& display) {
  auto screen = open_screen(display);
  if (!screen) return fail(fmt::format("enumerate monitors: {}", screen.error().message()));
  auto monitors = list_monitors(*screen);
  if (!monitors) return fail(fmt::format("enumerate monitors: {}", monitors.error().message()));
  if (monitors->empty()) return fail("no monitor found");
  auto image = capture_monitor(*screen, monitors->front());
  if (!image) {
    return fail(
        fmt::format("capture failed (screen-recording permission?): {}", image.error().message()));
  }
  return image;
}

}  // namespace tallyfern
