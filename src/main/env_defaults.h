#pragma once

namespace tallyfern {

// Sets the web view, graphics and script engine defaults the window relies on, each only when
// the variable is absent; a variable already present keeps its value, even an empty one.
void apply_environment_defaults();

}  // namespace tallyfern
