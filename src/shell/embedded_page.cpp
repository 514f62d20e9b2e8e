#include "shell/embedded_page.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <memory>

namespace tallyfern {

namespace {

struct BrotliDecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

const EmbeddedFile* find_page_file(const EmbeddedPage& page, std::string_view path) {
  for (const EmbeddedFile& file : page.files) {
    if (file.path == path) return &file;
  }
  return nullptr;
}

Result<std::string> decompress_page_file(const EmbeddedFile& file) {
  std::unique_ptr<BrotliDecoderState, BrotliDecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return fail(fmt::format("page file {}: out of memory", file.path));

  // The stored size is known, but the stream is decoded in steps anyway so that a table
  // that disagrees with its data is reported instead of overrunning the buffer.
  std::string out(file.size, '\0');
  const std::uint8_t* next_in = file.compressed.data();
  std::size_t available_in = file.compressed.size();
  std::uint8_t* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  std::size_t available_out = out.size();
  const BrotliDecoderResult result = BrotliDecoderDecompressStream(
      decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || available_out != 0) {
    return fail(fmt::format("page file {}: stored data is damaged", file.path));
  }
  return out;
}

}  // namespace tallyfern
