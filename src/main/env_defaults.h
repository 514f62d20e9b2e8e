#pragma once

namespace tallyfern {

// Sets the web view and graphics defaults the window relies on, and the script engine's, each
// only when the variable is absent; a variable already present keeps its value, even an empty
// one. The names set are recorded (see `set_env_default`), so that the programs the tracker
// starts can be given the user's environment rather than the window's.
void apply_environment_defaults();

}  // namespace tallyfern
