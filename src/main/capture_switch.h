#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tallyfern {

// When the arguments (program name included) hold `--capture-test` exactly, the number of
// shots to take: the next argument as an unsigned 32-bit decimal with an optional "+", else 3;
// then 0 becomes 1 and anything above 20 becomes 20. Nothing when the switch is absent.
std::optional<std::uint32_t> capture_test_shot_count(std::span<const std::string_view> args);

// Runs the capture self-test when the switch is present and returns its exit code (0 when
// every shot passed, 1 otherwise); returns nothing when the window should open instead.
std::optional<int> run_capture_switch(int argc, char** argv);

}  // namespace tallyfern
