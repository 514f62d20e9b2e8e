// tallyfern-close-window TITLE: asks the shown window titled TITLE on $DISPLAY to close, the
// way a window manager does, for end-to-end roads (the test displays run no window manager).
// Exits with 0 once the request is sent, 1 when no such window is shown.
#include <cstdio>
#include <memory>

#include "x_windows.h"

int main(int argc, char** argv) {
  using namespace tallyfern::testing;
  if (argc != 2) {
    std::fputs("usage: tallyfern-close-window TITLE\n", stderr);
    return 2;
  }
  const std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) {
    std::fputs("tallyfern-close-window: cannot open the display\n", stderr);
    return 1;
  }
  const Window window = find_window(display.get(), DefaultRootWindow(display.get()), argv[1]);
  if (window == 0) {
    std::fprintf(stderr, "tallyfern-close-window: no window titled %s\n", argv[1]);
    return 1;
  }
  send_delete_window(display.get(), window);
  return 0;
}
