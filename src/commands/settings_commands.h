#pragma once

#include "commands/command_arguments.h"
#include "commands/command_reply.h"
#include "main/app_state.h"

namespace tallyfern {

// The settings in force, as the seven-key settings object.
Reply get_settings(const AppState& state);

// Writes settings.json first and puts the record in force only once the file holds it, so a
// failed write changes nothing.
Reply set_settings(AppState& state, const SettingsArguments& args);

}  // namespace tallyfern
