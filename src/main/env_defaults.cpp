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
      // The page is a small form that changes a few texts a second. Code the baseline JIT
      // compiles runs it fast enough; the optimising tiers only kept compiler threads busy
      // recompiling it during the first minutes of every session. Its heap is a few
      // megabytes, marked faster by one thread than by a helper thread per core started
      // for every collection. These reach the web process through its environment.
      {"JSC_useDFGJIT", "false"},
      {"JSC_numberOfGCMarkers", "1"},
      // Besides collecting when allocation calls for it, the engine collects on a timer that
      // is scaled by what was allocated since the last collection: made for pages that go
      // quiet, it gave this one, which allocates a few kilobytes every second, a collection
      // every few seconds, in the web process and in the program (whose engine carries the
      // page's calls and replies). At a tenth of the rate, collections mostly come when the
      // heap calls for them.
      {"JSC_percentCPUPerMBForEdenTimer", "0.00025"},
      {"JSC_percentCPUPerMBForFullTimer", "0.00003"},
  };
  for (const Default& entry : kDefaults) ::setenv(entry.name, entry.value, /*overwrite=*/0);
}

}  // namespace tallyfern
