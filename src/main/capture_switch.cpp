#include "main/capture_switch.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "capture/self_test.h"

namespace tallyfern {

namespace {

constexpr std::string_view kSwitch = "--capture-test";
constexpr std::uint32_t kDefaultShots = 3;
constexpr std::uint32_t kMostShots = 20;

std::optional<std::uint32_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> capture_test_shot_count(std::span<const std::string_view> args) {
  const auto found = std::ranges::find(args, kSwitch);
  if (found == args.end()) return std::nullopt;
  const auto next = std::next(found);
  std::uint32_t count = kDefaultShots;
  if (next != args.end()) count = parse_count(*next).value_or(kDefaultShots);
  return std::clamp<std::uint32_t>(count, 1, kMostShots);
}

std::optional<int> run_capture_switch(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  const auto count = capture_test_shot_count(args);
  if (!count) return std::nullopt;
  return capture_self_test(*count);
}

}  // namespace tallyfern
