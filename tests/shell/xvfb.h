#pragma once

#include <sys/types.h>

#include <string>

namespace tallyfern::testing {

// A private Xvfb server on a display number it picks itself (-displayfd); stopped on
// destruction. `name()` is empty when the server could not start.
class XvfbServer {
 public:
  // Without RandR, screen captures that need its monitor list fail, as on servers that lack it.
  enum class Randr { On, Off };

  explicit XvfbServer(Randr randr = Randr::On);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& name() const { return name_; }

  // Ends the server now, as when a desktop session's X server goes away.
  void stop();

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace tallyfern::testing
