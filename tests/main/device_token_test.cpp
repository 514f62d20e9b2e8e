/*
 * Tests reading, writing and removing the device token file in a data directory. Reading trims
 * white space around the token and gives nothing for empty, blank, non-UTF-8 or missing content;
 * writing creates the parent directories and leaves the file at mode 0600 even over a looser older
 * file; removal answers true whether or not a file was there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "main/device_token.h"
#include "support/temp_dir.h"

namespace tallyfern {
namespace {

// Each case writes into a fresh directory so no content carries over to the next case.
TEST(DeviceToken, ReadTrimsAndRejectsWhatIsNotAToken) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"tfp_abc", "tfp_abc"},
      {"  tfp_abc \r\n", "tfp_abc"},
      {"\xE2\x80\xA8tfp_abc\xC2\xA0", "tfp_abc"},  // Unicode line separator, no-break space
      {" \n\t", std::nullopt},
      {"", std::nullopt},
      {"tfp_\xFF\xFE", std::nullopt},  // not UTF-8
  };
  for (const auto& [content, expected] : cases) {
    testing::TempDir dir;
    std::ofstream(dir / "device_token", std::ios::binary) << content;
    EXPECT_EQ(read_device_token(dir.path()), expected) << content;
  }
}

// A directory at the token's path reads as no token, the same as a missing file.
TEST(DeviceToken, MissingFileOrDirectoryInPlaceGivesNothing) {
  testing::TempDir dir;
  EXPECT_EQ(read_device_token(dir.path()), std::nullopt);
  std::filesystem::create_directory(dir / "device_token");
  EXPECT_EQ(read_device_token(dir.path()), std::nullopt);
}

TEST(DeviceToken, WrittenOwnerOnlyAndRemovedTwiceWithoutError) {
  testing::TempDir dir;
  const auto data_dir = dir / "a" / "b";
  ASSERT_TRUE(write_device_token(data_dir, "tfp_secret"));
  struct stat info {};
  ASSERT_EQ(stat((data_dir / "device_token").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_device_token(data_dir), "tfp_secret");

  EXPECT_TRUE(remove_device_token(data_dir));
  EXPECT_EQ(read_device_token(data_dir), std::nullopt);
  EXPECT_TRUE(remove_device_token(data_dir));
}

// A file left at 0644 is tightened to 0600 when a new token is written over it, and the new text
// replaces the old.
TEST(DeviceToken, LooseModeOfAnOlderFileIsTightened) {
  testing::TempDir dir;
  std::ofstream(dir / "device_token") << "old";
  chmod((dir / "device_token").c_str(), 0644);
  ASSERT_TRUE(write_device_token(dir.path(), "new"));
  struct stat info {};
  ASSERT_EQ(stat((dir / "device_token").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_device_token(dir.path()), "new");
}

}  // namespace
}  // namespace tallyfern
