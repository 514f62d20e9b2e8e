#include "main/env_defaults.h"

#include <initializer_list>

#include "common/env.h"

namespace tallyfern {

namespace {

struct Default {
  const char* name;
  const char* value;
};

// The window's: WebKitGTK draws in software, through X11. The screenshot tools run with these
// too, all but GDK_BACKEND.
constexpr std::initializer_list<Default> kWindowDefaults = {
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
    {"LIBGL_ALWAYS_SOFTWARE", "1"},
    {"GALLIUM_DRIVER", "llvmpipe"},
    {"GDK_BACKEND", "x11"},
};

// The script engine's (JSC_ variables, which the web process reads from its environment). They
// tune the engine for this page alone: no program the tracker starts is given one set here.
// The page's heap is a few megabytes, marked faster by one thread than by a helper thread per
// core started for every collection: measured beside the bare engine, this one lowers the CPU of
// the web process while tracking and while screenshots wait.
constexpr std::initializer_list<Default> kScriptEngineDefaults = {
    {"JSC_numberOfGCMarkers", "1"},
};

}  // namespace

void apply_environment_defaults() {
  for (const auto group : {kWindowDefaults, kScriptEngineDefaults}) {
    for (const Default& entry : group) set_env_default(entry.name, entry.value);
  }
}

}  // namespace tallyfern
