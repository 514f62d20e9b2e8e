/*
 * Opens a short-lived X connection and reports one keycode's bit from the server's keymap.
 */
#include "tracker/x_probe.h"

#include <X11/Xlib.h>

#include <memory>

namespace tallyfern::test_support {

bool x_keycode_down(unsigned keycode) {
  const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) return false;
  char keymap[32] = {};
  XQueryKeymap(display.get(), keymap);
  // Keycode 135 reads byte 16, bit 7.
  return (static_cast<unsigned char>(keymap[keycode / 8]) >> (keycode % 8)) & 1U;
}

}  // namespace tallyfern::test_support
