#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tallyfern {

// One page file compiled into the executable, stored Brotli-compressed.
struct EmbeddedFile {
  std::string_view path;       // absolute, e.g. "/index.html"
  std::string_view mime_type;  // chosen by the build from the file's extension
  std::span<const unsigned char> compressed;
  std::size_t size = 0;  // bytes once decompressed
};

// The page build's output as the generator wrote it into a source file.
struct EmbeddedPage {
  std::span<const EmbeddedFile> files;
  // The script-source expression that admits the page's script: 'sha256-<Base64>'.
  std::string_view script_hash;
};

// The file stored under `path`, or null.
const EmbeddedFile* find_page_file(const EmbeddedPage& page, std::string_view path);

// The plain bytes of a stored file.
Result<std::string> decompress_page_file(const EmbeddedFile& file);

}  // namespace tallyfern
