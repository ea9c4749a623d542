// The screenshot as PNG, built in memory with libpng.

#include <csetjmp>
#include <string>

#include <png.h>

#include <fmt/format.h>

#include "sdk/desktop/rfb.hpp"

namespace corvinthal::desktop {

namespace {

struct PngSink {
  std::vector<std::uint8_t> bytes;
  std::string error;
};

void on_write(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->bytes.insert(sink->bytes.end(), data, data + n);
}

void on_flush(png_structp) {}

// libpng's errors end in a jump back to encode(); the text is kept, since
// the core never prints.
[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  static_cast<PngSink*>(png_get_error_ptr(png))->error = message ? message : "unknown libpng error";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Only plain values live across setjmp: the sink and the rows belong to
// the caller.
bool encode(PngSink& sink, std::uint32_t width, std::uint32_t height, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_error, on_warning);
  if (!png) {
    sink.error = "cannot create the PNG writer";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    sink.error = "cannot create the PNG header";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, on_write, on_flush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 6);
  // All five filters tried on each row; libpng keeps the one with the
  // smallest sum of absolute (signed) bytes.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

SdkResult<std::vector<std::uint8_t>> encode_png(std::uint16_t width, std::uint16_t height, const Framebuffer& rgba) {
  PngSink sink;
  // A compressed desktop is usually far smaller than its pixels.
  sink.bytes.reserve(rgba.size() / 4 + 1024);
  std::vector<png_bytep> rows(height);
  for (std::size_t r = 0; r < height; ++r)
    rows[r] = const_cast<png_bytep>(rgba.data() + r * std::size_t{width} * 4);
  if (!encode(sink, width, height, rows.data()))
    return fail(SdkError::client(fmt::format("failed to encode desktop screenshot: {}", sink.error)));
  return std::move(sink.bytes);
}

}  // namespace corvinthal::desktop
