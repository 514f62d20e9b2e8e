/*
 * Tests the settings file reader and writer. Reading is strict: read_settings_file falls back to
 * the whole default record on any fault, while parse_settings and settings_from_json name the
 * first problem met. Writing must create the directories, replace the file whole with no temporary
 * left behind, and follow the process umask without ever calling umask; a umask interposer counts
 * calls to prove that last rule.
 */
#include "main/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/file_modes.h"
#include "support/temp_dir.h"

namespace {
// Count of umask calls made anywhere in the process; tests compare readings taken before and after
// a write.
std::atomic<int> umask_calls{0};
}

// Every umask call of this test program passes through here on its way to the kernel, so a
// test can tell whether the code under test changed the mask that all threads share.
extern "C" mode_t umask(mode_t mask) noexcept {
  // Atomic because any thread of the program may call umask at any time.
  umask_calls.fetch_add(1);
  return static_cast<mode_t>(syscall(SYS_umask, mask));
}

namespace tallyfern {
namespace {

using testing::permission_bits;

// The default record with the four required fields changed, so a read that fell back to defaults
// cannot pass for a read of these keys.
Settings custom_four() {
  Settings s = Settings::defaults();
  s.api_base = "http://x";
  s.interval_secs = 900;
  s.screenshot_max_width = 1024;
  s.capture_screenshots = false;
  return s;
}

struct ReadCase {
  const char* name;
  std::string text;
  std::optional<Settings> expected;  // nothing: the default record
};

// Accepted forms are an object with the four required keys and up to three optional ones, or an
// array of four or seven values in field order; any stray byte, duplicate, case-mismatched key,
// non-integer number, out-of-range width or wrong type yields the defaults.
TEST(SettingsFile, ReadsStrictlyAndFallsBackAsAWhole) {
  const std::string four =
      R"("api_base":"http://x","interval_secs":900,"screenshot_max_width":1024,"capture_screenshots":false)";
  Settings all_seven = custom_four();
  all_seven.blur_screenshots = true;
  all_seven.skip_idle = false;
  all_seven.idle_timeout_secs = 120;

  const std::vector<ReadCase> cases = {
      {"empty file", "", std::nullopt},
      {"only white space", " \n\t\r ", std::nullopt},
      {"four required keys", "{" + four + "}", custom_four()},
      {"surrounded by white space", "\r\n {" + four + "}\t\n", custom_four()},
      {"all seven keys",
       "{" + four + R"(,"blur_screenshots":true,"skip_idle":false,"idle_timeout_secs":120})",
       all_seven},
      {"required key missing",
       R"({"api_base":"http://x","interval_secs":900,"screenshot_max_width":1024})", std::nullopt},
      {"unknown keys with nested values skipped",
       "{" + four + R"(,"extra":{"a":[1,{"b":2}]},"more":[1,2,3],"x":null})", custom_four()},
      {"key differing only in case",
       R"({"api_base":"http://x","Interval_secs":900,"screenshot_max_width":1024,"capture_screenshots":false})",
       std::nullopt},
      {"duplicate field", "{" + four + R"(,"interval_secs":900})", std::nullopt},
      {"fraction", "{" + four + R"(,"idle_timeout_secs":600.0})", std::nullopt},
      {"exponent", "{" + four + R"(,"idle_timeout_secs":6e2})", std::nullopt},
      {"quoted number", "{" + four + R"(,"idle_timeout_secs":"600"})", std::nullopt},
      {"negative", "{" + four + R"(,"idle_timeout_secs":-1})", std::nullopt},
      {"null", "{" + four + R"(,"idle_timeout_secs":null})", std::nullopt},
      {"width beyond 32 bits",
       R"({"api_base":"x","interval_secs":1,"screenshot_max_width":4294967296,"capture_screenshots":true})",
       std::nullopt},
      {"flag as number", "{" + four + R"(,"skip_idle":1})", std::nullopt},
      {"trailing garbage", "{" + four + "}x", std::nullopt},
      {"two values", "{" + four + "} {}", std::nullopt},
      {"trailing comma", "{" + four + ",}", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{" + four + "}", std::nullopt},
      {"comment", "{" + four + "} // note", std::nullopt},
      {"array of four", R"(["http://x",900,1024,false])", custom_four()},
      {"array of seven", R"(["http://x",900,1024,false,true,false,120])", all_seven},
      {"array of three", R"(["http://x",900,1024])", std::nullopt},
      {"array of eight", R"(["http://x",900,1024,false,true,false,120,1])", std::nullopt},
      {"a bare string", R"("settings")", std::nullopt},
  };
  // A fresh directory per case keeps each file apart.
  for (const auto& c : cases) {
    testing::TempDir dir;
    std::ofstream(dir / "settings.json", std::ios::binary) << c.text;
    // value_or turns each nothing case into the default record, so one comparison covers both
    // outcomes.
    EXPECT_EQ(read_settings_file(dir / "settings.json"), c.expected.value_or(Settings::defaults()))
        << c.name;
  }
}

// Pins three default values that the other tests take for granted.
TEST(SettingsFile, MissingFileGivesDefaults) {
  testing::TempDir dir;
  const Settings settings = read_settings_file(dir / "settings.json");
  EXPECT_EQ(settings, Settings::defaults());
  EXPECT_EQ(settings.api_base, "https://api.tallyfern.com");
  EXPECT_EQ(settings.interval_secs, 600u);
  EXPECT_EQ(settings.screenshot_max_width, 1280u);
}

// A duplicate or type fault found while reading is named before fields that are missing, which are
// only reported once the object ends; an array is checked for length, a scalar for being a struct
// at all.
TEST(SettingsReader, FirstProblemIsNamed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"api_base":"x","interval_secs":1,"screenshot_max_width":1})",
       "missing field `capture_screenshots`"},
      {R"({"api_base":"x","api_base":"y"})", "duplicate field `api_base`"},
      {R"({"api_base":"x","interval_secs":"600"})", R"(invalid type: string "600", expected u64)"},
      {R"({"api_base":"x","interval_secs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"api_base":1})", "invalid type: integer `1`, expected a string"},
      {R"(["x",1,2])", "invalid length 3, expected struct Settings with 7 elements"},
      {"42", "invalid type: integer `42`, expected struct Settings"},
  };
  for (const auto& [text, message] : cases) {
    const auto read = parse_settings(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message(), message) << text;
  }
}

// Values built in code hold signed integers, while the library parses non-negative ones as
// unsigned; both must read the same, and width is still bounded to 32 bits, so 5000000000 is
// refused.
TEST(SettingsReader, ValuesBuiltInCodeReadLikeParsedOnes) {
  nlohmann::json value = {{"api_base", "x"},
                          {"interval_secs", std::int64_t{900}},
                          {"screenshot_max_width", std::int64_t{1024}},
                          {"capture_screenshots", false}};
  const auto read = settings_from_json(value);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->interval_secs, 900u);
  value["screenshot_max_width"] = std::int64_t{5'000'000'000};
  EXPECT_EQ(settings_from_json(value).error().message(),
            "invalid value: integer `5000000000`, expected u32");
}

TEST(SettingsReader, SkipsAnUnknownKeyHoweverDeeplyItNests) {
  // Deep enough that copying the nested value would exhaust the stack.
  const std::string nested = std::string(200000, '[') + std::string(200000, ']');
  const std::string fields =
      R"("api_base":"http://x","interval_secs":900,"screenshot_max_width":1024,)"
      R"("capture_screenshots":false)";
  // parse_settings reads the text itself and must skip the nested value under an unknown key
  // without building it.
  const auto read = parse_settings("{\"extra\":" + nested + "," + fields + "}");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, custom_four());
  // The same document parsed by the library first must also read as the four custom fields through
  // settings_from_json.
  const auto value = nlohmann::json::parse(R"({"extra":)" + nested + "," + fields + "}");
  EXPECT_EQ(settings_from_json(value).value_or(Settings::defaults()), custom_four());
}

// The quote and backslash in api_base must be escaped in the file and read back unchanged; both
// missing parent directories are made by the write.
TEST(SettingsFile, WritesNineLinesAndReadsThemBack) {
  testing::TempDir dir;
  Settings settings = Settings::defaults();
  settings.api_base = "https://a\"b\\c";
  ASSERT_TRUE(write_settings_file(dir / "nested" / "dir", settings));

  std::ifstream file(dir / "nested" / "dir" / "settings.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text,
            "{\n"
            "  \"api_base\": \"https://a\\\"b\\\\c\",\n"
            "  \"interval_secs\": 600,\n"
            "  \"screenshot_max_width\": 1280,\n"
            "  \"capture_screenshots\": true,\n"
            "  \"blur_screenshots\": false,\n"
            "  \"skip_idle\": true,\n"
            "  \"idle_timeout_secs\": 600\n"
            "}");
  EXPECT_EQ(read_settings_file(dir / "nested" / "dir" / "settings.json"), settings);
  // The temporary file of the atomic replace does not stay behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "nested" / "dir"),
                          std::filesystem::directory_iterator()),
            1);
}

// A plain file where a directory is needed makes the write answer false.
TEST(SettingsFile, WriteIntoAnUncreatableDirectoryFails) {
  testing::TempDir dir;
  std::ofstream(dir / "plain-file") << "x";
  EXPECT_FALSE(write_settings_file(dir / "plain-file" / "sub", Settings::defaults()));
}

// Three masks, each with two writes: the first creates the directories and file, the second
// replaces a file that already exists.
TEST(SettingsFile, WritingLeavesTheProcessMaskAloneAndHonoursIt) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
    SCOPED_TRACE(mask);
    // Sets this case's mask before the counted span begins, so the helper's own umask calls are
    // not counted against the write.
    testing::ScopedUmask scoped(mask);
    testing::TempDir dir;
    const std::filesystem::path data = dir / "share" / "data";
    for (int write = 0; write < 2; ++write) {
      const int calls_before = umask_calls.load();
      ASSERT_TRUE(write_settings_file(data, Settings::defaults()));
      // Other threads create files meanwhile; a mask changed even for a moment reaches them.
      EXPECT_EQ(umask_calls.load(), calls_before);
      // The file takes 0666 less the mask: 0644 under 022, 0600 under 077, 0664 under 002.
      EXPECT_EQ(permission_bits(data / "settings.json"), 0666 & ~mask);
    }
    // The directory made for the program's data is the owner's alone; its parents are not.
    EXPECT_EQ(permission_bits(data), 0700u);
    // The parent is made with the mask applied: 0755 under 022, 0700 under 077.
    EXPECT_EQ(permission_bits(dir / "share"), 0777 & ~mask);
  }
}

}  // namespace
}  // namespace tallyfern
