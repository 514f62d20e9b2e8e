#include "capture/png_codec.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <string>

#include "capture/row_filter.h"

namespace tallyfern {

namespace {

// libpng reports errors by calling back and then jumping out; the text is copied here before
// the jump so that no C++ object needs to live across it.
struct PngErrorSink {
  char text[256] = "";
};

[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngErrorSink*>(png_get_error_ptr(png));
  std::snprintf(sink->text, sizeof sink->text, "%s", message != nullptr ? message : "error");
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

struct MemoryReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t offset;
};

void read_from_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (reader->size - reader->offset < length) png_error(png, "unexpected end of file");
  std::memcpy(out, reader->data + reader->offset, length);
  reader->offset += length;
}

void write_to_vector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void flush_nothing(png_structp) {}

ColorType color_from_png(int png_color) {
  switch (png_color) {
    case PNG_COLOR_TYPE_GRAY: return ColorType::Gray;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return ColorType::GrayAlpha;
    case PNG_COLOR_TYPE_RGB: return ColorType::Rgb;
    default: return ColorType::Rgba;
  }
}

int png_from_color(ColorType color) {
  switch (color) {
    case ColorType::Gray: return PNG_COLOR_TYPE_GRAY;
    case ColorType::GrayAlpha: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case ColorType::Rgb: return PNG_COLOR_TYPE_RGB;
    case ColorType::Rgba: return PNG_COLOR_TYPE_RGBA;
  }
  return PNG_COLOR_TYPE_RGBA;
}

int libpng_filter_flag(RowFilter filter) {
  switch (filter) {
    case RowFilter::None: return PNG_FILTER_NONE;
    case RowFilter::Sub: return PNG_FILTER_SUB;
    case RowFilter::Up: return PNG_FILTER_UP;
    case RowFilter::Average: return PNG_FILTER_AVG;
    case RowFilter::Paeth: return PNG_FILTER_PAETH;
  }
  return PNG_ALL_FILTERS;
}

// Guards against a header whose size would not fit in memory; far above any screen.
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

// Every C++ object used after setjmp is created by the caller and passed in, so a jump out of
// libpng skips no destructor.
bool decode_into(MemoryReader& reader, Image& image, std::vector<png_bytep>& rows,
                 PngErrorSink& sink) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &sink, on_png_error, on_png_warning);
  if (png == nullptr) {
    std::snprintf(sink.text, sizeof sink.text, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    if (sink.text[0] == '\0') std::snprintf(sink.text, sizeof sink.text, "out of memory");
    return false;
  }
  png_set_read_fn(png, &reader, read_from_memory);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (std::uint64_t{width} * height > kMaxPixels) png_error(png, "image too large");
  png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, transparency chunk to alpha
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int depth = png_get_bit_depth(png, info);
  image.width = width;
  image.height = height;
  image.color = color_from_png(png_get_color_type(png, info));
  image.depth = static_cast<std::uint8_t>(depth == 16 ? 16 : 8);
  image.pixels.resize(image.row_bytes() * height);
  if (png_get_rowbytes(png, info) != image.row_bytes()) png_error(png, "unexpected row layout");
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = image.pixels.data() + y * image.row_bytes();
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// `zero_row` is the row of zeros that stands above the first row, one row long.
bool encode_into(const Image& image, std::vector<std::uint8_t>& out,
                 const std::vector<std::uint8_t>& zero_row, PngErrorSink& sink) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_png_error, on_png_warning);
  if (png == nullptr) {
    std::snprintf(sink.text, sizeof sink.text, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    if (sink.text[0] == '\0') std::snprintf(sink.text, sizeof sink.text, "out of memory");
    return false;
  }
  png_set_write_fn(png, &out, write_to_vector, flush_nothing);
  png_set_compression_level(png, Z_BEST_SPEED);
  // Every filter is allowed at the start, so that libpng keeps the row above for those that
  // need it; each row then gets the one filter chosen for it here. libpng's own choice tries
  // the five filters byte by byte and takes most of an encoding's time.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, image.width, image.height, image.depth, png_from_color(image.color),
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  const std::size_t row_bytes = image.row_bytes();
  const std::uint8_t* above = zero_row.data();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels.data() + y * row_bytes;
    const RowFilter filter = choose_row_filter(row, above, row_bytes, image.bytes_per_pixel());
    png_set_filter(png, PNG_FILTER_TYPE_BASE, libpng_filter_flag(filter));
    png_write_row(png, row);
    above = row;
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<Image> decode_png(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
    return fail("not a PNG image");
  }
  MemoryReader reader{bytes.data(), bytes.size(), 0};
  Image image;
  std::vector<png_bytep> rows;
  PngErrorSink sink;
  if (!decode_into(reader, image, rows, sink)) return fail(std::string(sink.text));
  return image;
}

Result<std::vector<std::uint8_t>> encode_png(const Image& image) {
  if (image.width == 0 || image.height == 0) return fail("image has no pixels");
  if (image.depth != 8 && image.depth != 16) return fail("unsupported sample depth");
  if (image.pixels.size() != image.row_bytes() * image.height) {
    return fail("pixel buffer does not match the image size");
  }
  std::vector<std::uint8_t> out;
  out.reserve(image.pixels.size() / 4 + 1024);
  const std::vector<std::uint8_t> zero_row(image.row_bytes(), 0);
  PngErrorSink sink;
  if (!encode_into(image, out, zero_row, sink)) return fail(std::string(sink.text));
  return out;
}

}  // namespace tallyfern
