/*
 * Serves the settings commands: reads the record in force from the shared state, and saves a new
 * one to the data directory before adopting it.
 */
#include "commands/settings_commands.h"

namespace tallyfern {

Reply get_settings(const AppState& state) {
  return settings_to_json(state.current_settings.get());
}

Reply set_settings(AppState& state, const SettingsArguments& args) {
  if (auto written = write_settings_file(state.data_dir, args.settings); !written) {
    return fail(written.error().message());
  }
  state.current_settings.set(args.settings);
  return null_reply();
}

}  // namespace tallyfern
