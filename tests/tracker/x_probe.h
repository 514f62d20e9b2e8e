#pragma once

namespace tallyfern::test_support {

// Asks the X display named by DISPLAY whether a keycode is down, past any filtering.
// Kept apart from the tests: Xlib's macros (None, Bool) collide with GoogleTest's names.
bool x_keycode_down(unsigned keycode);

}  // namespace tallyfern::test_support
