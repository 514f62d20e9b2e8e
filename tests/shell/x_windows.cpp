/*
 * Helpers that let a test find a GTK window on an X display and ask it to close, as a window
 * manager would. find_window walks the window tree depth first and returns the first mapped window
 * whose name matches; send_delete_window sends a WM_DELETE_WINDOW client message to a window found
 * that way.
 */
#include "x_windows.h"

namespace tallyfern::testing {

Window find_window(Display* display, Window parent, const std::string& title) {
  Window root = 0, parent_of = 0, *children = nullptr;
  unsigned int count = 0;
  // A failed query returns 0 to the caller, whose loop then goes on with this window's siblings.
  if (!XQueryTree(display, parent, &root, &parent_of, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    char* name = nullptr;
    // GTK also names its hidden group-leader window; only the shown one counts.
    XWindowAttributes attributes{};
    const bool shown = XGetWindowAttributes(display, children[i], &attributes) &&
                       attributes.map_state == IsViewable;
    if (shown && XFetchName(display, children[i], &name) && name != nullptr) {
      if (title == name) found = children[i];
      XFree(name);
    }
    if (found == 0) found = find_window(display, children[i], title);
  }
  if (children != nullptr) XFree(children);
  return found;
}

void send_delete_window(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  // Xlib buffers requests, so without the flush the message might not reach the server until the
  // display is used again.
  XFlush(display);
}

}  // namespace tallyfern::testing
