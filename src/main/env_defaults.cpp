#include "main/env_defaults.h"

#include <cstdlib>

namespace tallyfern {

void apply_environment_defaults() {
  struct Default {
    const char* name;
    const char* value;
  };
  static constexpr Default kDefaults[] = {
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
      {"GALLIUM_DRIVER", "llvmpipe"},
      {"GDK_BACKEND", "x11"},
  };
  for (const Default& entry : kDefaults) ::setenv(entry.name, entry.value, /*overwrite=*/0);
}

}  // namespace tallyfern
