#pragma once

#include <functional>

namespace tallyfern {

// The ways the process is told to end other than the window's close, watched while the event
// loop runs. Both objects are made and dropped on the main thread, around the loop.

// SIGTERM (a logout, a shutdown), SIGINT and SIGHUP no longer end the process on the spot:
// `on_signal` runs on the main thread, from the loop, with the first of them that arrived. A
// signal the process was started with ignored (`nohup` ignores SIGHUP, a script's background
// job SIGINT) stays ignored. What they did before comes back when this object goes. One at a
// time per process.
class EndSignals {
 public:
  explicit EndSignals(std::function<void(int signal)> on_signal);
  ~EndSignals();
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

  // For the last steps before the process replaces itself: from here on the signals do what
  // they did before (a signal then ends the process before the new image can lose it). Returns
  // the signal that arrived before, 0 when none did.
  int hand_back();
  // After a relaunch that failed: the signals are handled again, as from the start.
  void take_again();

 private:
  std::function<void(int)> on_signal_;
  unsigned wake_source_ = 0;  // the loop's watch on what the handler writes
};

// The window's X connection breaking (the X server ended): `before_exit` runs first, on the
// thread that met the break, then the toolkit's own handling ends the process as before. A
// break of another X connection of the process is left to that connection's own handler. One
// at a time per process; nothing is watched when the window is not on X11.
class DisplayLossWatch {
 public:
  explicit DisplayLossWatch(std::function<void()> before_exit);
  ~DisplayLossWatch();
  DisplayLossWatch(const DisplayLossWatch&) = delete;
  DisplayLossWatch& operator=(const DisplayLossWatch&) = delete;
};

// The exit code of a process that ended itself on `signal`, as a shell reports one that the
// signal ended: 128 + its number.
constexpr int exit_code_for_signal(int signal) {
  return 128 + signal;
}

}  // namespace tallyfern
