#pragma once

// Xlib defines macros (None, Bool) that clash with GoogleTest's names: include this header
// after GoogleTest's.
#include <X11/Xlib.h>

#include <string>

namespace tallyfern::testing {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// The shown window titled `title` under `parent` (at any depth), or 0.
Window find_window(Display* display, Window parent, const std::string& title);

// Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
void send_delete_window(Display* display, Window window);

}  // namespace tallyfern::testing
