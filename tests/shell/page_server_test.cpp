/*
 * Serves the embedded fixture page through serve_page_request and compares each answer with the
 * fixture files on disk: status, MIME type, body and headers. The content security policy must
 * appear only on the document. Requests outside the file table or the origin get 404, and stored
 * data that cannot be decompressed gets 500.
 */
#include "shell/page_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fixture_page.h"
#include "shell/window_icon.h"

namespace tallyfern {
namespace {

std::string fixture_file(const std::string& relative) {
  std::ifstream in(std::string(TALLYFERN_FIXTURE_PAGE_DIR) + "/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the first header with exactly this name, or "(absent)", so a missing header still
// compares as text.
std::string header(const PageResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "(absent)";
}

class PageServer : public ::testing::Test {
 protected:
  AppConfig config = *build_app_config(fixture_page_files(), window_icon_rgba());
};

TEST_F(PageServer, ServesEachFileDecompressedWithItsTypeAndThePolicyOnlyOnTheDocument) {
  struct Case {
    std::string uri;
    std::string file;
    std::string mime;
    bool policy;
  };
  // A bare origin, a lone slash, and a query with a fragment all resolve to index.html.
  const Case cases[] = {
      {"tallyfern://localhost/index.html", "index.html", "text/html", true},
      {"tallyfern://localhost/", "index.html", "text/html", true},
      {"tallyfern://localhost", "index.html", "text/html", true},
      {"tallyfern://localhost/index.html?x=1#top", "index.html", "text/html", true},
      {"tallyfern://localhost/assets/index-fixture.js", "assets/index-fixture.js",
       "text/javascript", false},
      {"tallyfern://localhost/assets/index-fixture.css", "assets/index-fixture.css", "text/css",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const PageResponse response = serve_page_request(config, c.uri);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.mime_type, c.mime);
    EXPECT_EQ(response.body, fixture_file(c.file));
    EXPECT_EQ(header(response, "Content-Type"), c.mime);
    EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(response, "Content-Security-Policy"),
              c.policy ? document_policy(config) : "(absent)");
  }
}

TEST_F(PageServer, AnswersNotFoundOutsideTheTableAndOutsideTheOrigin) {
  // Covers a missing file, a folder path, a dot-dot path, another host, a host that only begins
  // with localhost, and another scheme.
  for (const char* uri :
       {"tallyfern://localhost/missing.js", "tallyfern://localhost/assets/",
        "tallyfern://localhost/../index.html", "tallyfern://elsewhere/index.html",
        "tallyfern://localhost.evil/index.html", "https://localhost/index.html"}) {
    SCOPED_TRACE(uri);
    const PageResponse response = serve_page_request(config, uri);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(header(response, "Content-Security-Policy"), "(absent)");
  }
}

TEST_F(PageServer, DamagedStoredDataIsAServerErrorNotAPartialFile) {
  const EmbeddedFile& good = fixture_page_files().files.front();
  const unsigned char garbage[] = {0xff, 0x00, 0x12, 0x34};
  // One entry holds bytes that are not valid compressed data; the other holds a good file's bytes
  // but claims one byte more than its size. Both must fail to decompress.
  const EmbeddedFile damaged[] = {{"/index.html", "text/html", garbage, 10},
                                  {good.path, good.mime_type, good.compressed, good.size + 1}};
  for (const EmbeddedFile& file : damaged) {
    EXPECT_FALSE(decompress_page_file(file)) << file.path;
  }
  // This page holds only the garbage index.html, so the document request must end in 500 rather
  // than a partial body.
  const EmbeddedPage page{std::span(damaged, 1), fixture_page_files().script_hash};
  AppConfig broken = config;
  broken.page = &page;
  EXPECT_EQ(serve_page_request(broken, "tallyfern://localhost/index.html").status, 500);
}

}  // namespace
}  // namespace tallyfern
