#include "main/settings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/uuid.h"
#include "main/data_dir.h"

namespace tallyfern {

namespace {

using Json = nlohmann::json;

constexpr std::array<const char*, 7> kFieldNames = {
    "api_base",         "interval_secs", "screenshot_max_width", "capture_screenshots",
    "blur_screenshots", "skip_idle",     "idle_timeout_secs",
};
constexpr std::size_t kRequiredFields = 4;

// How the reader names a JSON value it did not expect, as in "invalid type: string "600"".
std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string: return fmt::format("string {}", value.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const Json& value, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe_value(value), expected));
}

Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view name) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > max) return fail(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    return n;
  }
  if (value.is_number_integer()) {
    // Parsed text gives non-negative integers as unsigned; a value built in code may not.
    const auto n = value.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
    return fail(fmt::format("invalid value: integer `{}`, expected {}", n, name));
  }
  return fail(invalid_type(value, name));
}

Result<bool> read_flag(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

// Stores field `index` of the record from `value`.
Result<void> read_field(Settings& out, std::size_t index, const Json& value) {
  constexpr auto kU64 = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kU32 = std::numeric_limits<std::uint32_t>::max();
  switch (index) {
    case 0:
      if (!value.is_string()) return fail(invalid_type(value, "a string"));
      out.api_base = value.get<std::string>();
      return {};
    case 1: {
      auto n = read_unsigned(value, kU64, "u64");
      if (!n) return fail(n.error());
      out.interval_secs = *n;
      return {};
    }
    case 2: {
      auto n = read_unsigned(value, kU32, "u32");
      if (!n) return fail(n.error());
      out.screenshot_max_width = static_cast<std::uint32_t>(*n);
      return {};
    }
    case 6: {
      auto n = read_unsigned(value, kU64, "u64");
      if (!n) return fail(n.error());
      out.idle_timeout_secs = *n;
      return {};
    }
    default: {
      auto flag = read_flag(value);
      if (!flag) return fail(flag.error());
      bool* const fields[] = {&out.capture_screenshots, &out.blur_screenshots, &out.skip_idle};
      *fields[index - 3] = *flag;
      return {};
    }
  }
}

std::optional<std::size_t> field_index(const std::string& key) {
  for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
    if (key == kFieldNames[i]) return i;
  }
  return std::nullopt;
}

// Optional fields start at their per-key values; required ones must be seen.
Settings per_key_defaults() {
  Settings s;
  s.blur_screenshots = false;
  s.skip_idle = true;
  s.idle_timeout_secs = 600;
  return s;
}

using Members = std::vector<std::pair<std::string, Json>>;

// What the record reader keeps of a member's value. No field holds an array or an object, and
// such a value is only ever named by its type, so only an empty one of that type is kept:
// copying a value recurses once per level, and an unknown key may hold any depth of nesting.
Json member_value(const Json& value) {
  return value.is_structured() ? Json(value.type()) : value;
}

Result<Settings> settings_from_members(const Members& members) {
  Settings out = per_key_defaults();
  std::array<bool, kFieldNames.size()> seen{};
  for (const auto& [key, value] : members) {
    const auto index = field_index(key);
    if (!index) continue;
    if (seen[*index]) return fail(fmt::format("duplicate field `{}`", key));
    seen[*index] = true;
    if (auto read = read_field(out, *index, value); !read) return fail(read.error());
  }
  for (std::size_t i = 0; i < kRequiredFields; ++i) {
    if (!seen[i]) return fail(fmt::format("missing field `{}`", kFieldNames[i]));
  }
  return out;
}

Result<Settings> settings_from_array(const Json& array) {
  const std::size_t n = array.size();
  if (n < kRequiredFields || n > kFieldNames.size()) {
    return fail(fmt::format("invalid length {}, expected struct Settings with 7 elements", n));
  }
  Settings out = per_key_defaults();
  for (std::size_t i = 0; i < n; ++i) {
    if (auto read = read_field(out, i, array[i]); !read) return fail(read.error());
  }
  return out;
}

// The members of the top-level object in document order, duplicates included: the DOM keeps
// only the last of two equal keys, so they are collected while parsing.
struct MemberCollector {
  Members* members;
  std::string pending_key;

  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key) {
      pending_key = parsed.get<std::string>();
    } else if (depth == 1 && event == Json::parse_event_t::value) {
      members->emplace_back(pending_key, member_value(parsed));
    } else if (depth == 1 && (event == Json::parse_event_t::object_end ||
                              event == Json::parse_event_t::array_end)) {
      members->emplace_back(pending_key, member_value(parsed));
    }
    return true;
  }
};

// A new file in `dir` for the text that replaces settings.json, under a fresh name that
// O_EXCL keeps from ever meaning an existing file or link. It gets the usual mode of a new file
// (0666 less the process's file-creation mask; the mask is shared by every thread, so it is
// never changed here), except in the shared temporary directory, where every file of ours is
// the owner's alone. Returns the descriptor, or -1 with errno set.
int create_replacement_file(const std::filesystem::path& dir, std::string& name) {
  const mode_t mode = is_shared_data_dir(dir) ? 0600 : 0666;
  for (int attempt = 0; attempt < 16; ++attempt) {
    name = (dir / (".settings.json." + new_uuid_v4())).string();
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

Settings Settings::defaults() {
  Settings s;
  s.api_base = std::string(kDefaultApiBase);
  s.interval_secs = 600;
  s.screenshot_max_width = 1280;
  s.capture_screenshots = true;
  s.blur_screenshots = false;
  s.skip_idle = true;
  s.idle_timeout_secs = 600;
  return s;
}

Result<Settings> settings_from_json(const Json& value) {
  if (value.is_array()) return settings_from_array(value);
  if (!value.is_object()) return fail(invalid_type(value, "struct Settings"));
  Members ordered;
  for (auto it = value.begin(); it != value.end(); ++it) {
    ordered.emplace_back(it.key(), member_value(it.value()));
  }
  return settings_from_members(ordered);
}

Result<Settings> parse_settings(std::string_view json_text) {
  // A byte-order mark is not JSON, though the parser would skip it.
  if (json_text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");

  Members members;
  bool top_is_object = false;
  Json value = Json::parse(
      json_text,
      [&top_is_object, collector = MemberCollector{&members, {}}](
          int depth, Json::parse_event_t event, Json& parsed) mutable {
        if (depth == 0 && event == Json::parse_event_t::object_start) top_is_object = true;
        if (top_is_object) collector(depth, event, parsed);
        return true;
      },
      /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("invalid JSON");
  if (value.is_object()) return settings_from_members(members);
  return settings_from_json(value);
}

Settings read_settings_file(const std::filesystem::path& path) {
  const auto bytes = read_data_file(path.parent_path(), path.filename().c_str());
  if (!bytes) return Settings::defaults();
  return parse_settings(*bytes).value_or(Settings::defaults());
}

std::string settings_file_text(const Settings& s) {
  std::string text = "{\n";
  text += fmt::format("  \"api_base\": {},\n", Json(s.api_base).dump());
  text += fmt::format("  \"interval_secs\": {},\n", s.interval_secs);
  text += fmt::format("  \"screenshot_max_width\": {},\n", s.screenshot_max_width);
  text += fmt::format("  \"capture_screenshots\": {},\n", s.capture_screenshots);
  text += fmt::format("  \"blur_screenshots\": {},\n", s.blur_screenshots);
  text += fmt::format("  \"skip_idle\": {},\n", s.skip_idle);
  text += fmt::format("  \"idle_timeout_secs\": {}\n", s.idle_timeout_secs);
  text += "}";
  return text;
}

Result<void> write_settings_file(const std::filesystem::path& dir, const Settings& settings) {
  if (auto created = create_data_dir(dir); !created) return fail(created.error());

  const std::filesystem::path target = dir / "settings.json";
  std::string temp_name;
  const int fd = create_replacement_file(dir, temp_name);
  if (fd < 0) return fail(std::strerror(errno));

  const std::string text = settings_file_text(settings);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      close(fd);
      unlink(temp_name.c_str());
      return fail(std::strerror(err));
    }
    written += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0 || rename(temp_name.c_str(), target.c_str()) != 0) {
    const int err = errno;
    unlink(temp_name.c_str());
    return fail(std::strerror(err));
  }
  return {};
}

nlohmann::ordered_json settings_to_json(const Settings& s) {
  nlohmann::ordered_json out;
  out["api_base"] = s.api_base;
  out["interval_secs"] = s.interval_secs;
  out["screenshot_max_width"] = s.screenshot_max_width;
  out["capture_screenshots"] = s.capture_screenshots;
  out["blur_screenshots"] = s.blur_screenshots;
  out["skip_idle"] = s.skip_idle;
  out["idle_timeout_secs"] = s.idle_timeout_secs;
  return out;
}

}  // namespace tallyfern
