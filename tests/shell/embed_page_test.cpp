// The generator that embeds the page build's output, run as the build runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/base64.h"
#include "fixture_page.h"
#include "shell/embedded_page.h"

namespace tallyfern {
namespace {

namespace fs = std::filesystem;

// A fresh temporary directory that is removed with everything in it when the object goes out of
// scope, so each generator run starts from an empty tree.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tallyfern-shell-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX inside the buffer it is given, which is why the pattern
    // is a local string passed through data().
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // Parent folders are created first so nested asset paths work, and the binary mode writes the
  // text byte for byte.
  std::ofstream(path, std::ios::binary) << text;
}

// Runs the generator through the shell with both paths in single quotes, the symbol name
// test_page, and its error output dropped. Returns its exit code, or -1 when it did not exit
// normally.
int run_generator(const fs::path& dist, const fs::path& output) {
  const std::string command = std::string("'") + TALLYFERN_EMBED_PAGE_TOOL + "' '" + dist.string() +
                              "' '" + output.string() + "' test_page 2>/dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EmbedPage, FixtureTableHoldsEveryFileSortedWithTheScriptHash) {
  const EmbeddedPage& page = fixture_page_files();
  ASSERT_EQ(page.files.size(), 3u);
  EXPECT_EQ(page.files[0].path, "/assets/index-fixture.css");
  EXPECT_EQ(page.files[1].path, "/assets/index-fixture.js");
  EXPECT_EQ(page.files[2].path, "/index.html");
  // CMake's own SHA-256 of the script, as hex, Base64-encoded here for comparison.
  const std::string hex = FIXTURE_SCRIPT_SHA256_HEX;
  std::vector<std::uint8_t> digest;
  // Each pair of hex digits becomes one byte, so "3f" gives 63; the i + 1 < size test skips a lone
  // trailing digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    digest.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  // The hash is expected in policy-source form: single-quoted, prefixed with sha256-, then the
  // Base64 digest.
  EXPECT_EQ(page.script_hash, "'sha256-" + base64_encode(digest) + "'");
  for (const EmbeddedFile& file : page.files) {
    std::ifstream in(std::string(TALLYFERN_FIXTURE_PAGE_DIR) + std::string(file.path),
                     std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Result<std::string> plain = decompress_page_file(file);
    ASSERT_TRUE(plain) << file.path;
    EXPECT_EQ(*plain, bytes) << file.path;
    // The compressed form may exceed the original by at most 15 bytes, which bounds the overhead
    // for tiny or incompressible files.
    EXPECT_LT(file.compressed.size(), bytes.size() + 16) << file.path;
  }
}

TEST(EmbedPage, RewritesItsOutputOnlyWhenTheContentChanges) {
  TempDir dir;
  const fs::path dist = dir.path() / "dist";
  const fs::path output = dir.path() / "page.cpp";
  write(dist / "index.html", "<!doctype html>");
  write(dist / "assets" / "index-a.js", "console.log(1)");
  ASSERT_EQ(run_generator(dist, output), 0);
  const auto first_time = fs::last_write_time(output);
  // The timestamp is set back an hour so that any rewrite would show up as a changed time, even on
  // a coarse filesystem clock.
  fs::last_write_time(output, first_time - std::chrono::hours(1));
  const auto backdated = fs::last_write_time(output);

  ASSERT_EQ(run_generator(dist, output), 0);
  // Same input, same timestamp: the generator left the file untouched.
  EXPECT_EQ(fs::last_write_time(output), backdated);

  write(dist / "assets" / "index-a.js", "console.log(2)");
  ASSERT_EQ(run_generator(dist, output), 0);
  EXPECT_NE(fs::last_write_time(output), backdated);
  // After a real rewrite, no temporary sibling is left behind.
  EXPECT_FALSE(fs::exists(output.string() + ".tmp"));
}

TEST(EmbedPage, FailsClearlyOnAnUnusableFolder) {
  TempDir dir;
  const fs::path output = dir.path() / "page.cpp";
  EXPECT_NE(run_generator(dir.path() / "missing", output), 0);

  const fs::path no_index = dir.path() / "no_index";
  write(no_index / "assets" / "index-a.js", "1");
  EXPECT_NE(run_generator(no_index, output), 0);

  const fs::path two_scripts = dir.path() / "two_scripts";
  write(two_scripts / "index.html", "x");
  write(two_scripts / "assets" / "a.js", "1");
  write(two_scripts / "assets" / "b.js", "2");
  // Fails for a missing folder, for a folder without index.html, and for two scripts under assets.
  EXPECT_NE(run_generator(two_scripts, output), 0);
  // None of the failed runs leaves an output file.
  EXPECT_FALSE(fs::exists(output));
}

}  // namespace
}  // namespace tallyfern
