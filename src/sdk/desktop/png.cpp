// The screenshot as PNG, built in memory: RGBA at depth 8, the filter of
// each row chosen adaptively, the image data one zlib stream at level 6.
//
// One deflate stream over a desktop takes over ten milliseconds, so the
// rows are cut into bands that are filtered and deflated at once on the
// data-parallel pool. Each band but the last ends with a sync flush, which
// closes its blocks on a byte boundary without ending the stream, so the
// bands laid end to end are one deflate stream; each band starts with the
// 32 KiB before it as its dictionary, so matches reach back across the cut
// as they would in one pass. The zlib check value of the whole is joined
// from the bands' own.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <fmt/format.h>

#include "sdk/core/async/parallel_for.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/encoding/adler32.hpp"
#include "sdk/desktop/png.hpp"
#include "sdk/desktop/rfb.hpp"

namespace corvinthal::desktop {

namespace {

constexpr int kLevel = 6;
constexpr std::size_t kWindow = 32768;
// Bands below this size gain less from another thread than they lose in
// compression and start-up.
constexpr std::size_t kMinBandBytes = 128 * 1024;
// More bands than threads, so a thread that is late (the machine is busy)
// holds up less.
constexpr std::size_t kBandsPerThread = 2;
constexpr std::size_t kMaxIdat = 1 << 20;

// A byte buffer left uninitialised: every byte is written before it is
// read, and zeroing megabytes per screenshot costs as much as filtering.
struct RawBuffer {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
  explicit RawBuffer(std::size_t n = 0) : bytes(std::make_unique_for_overwrite<std::uint8_t[]>(n)), size(n) {}
  std::uint8_t* data() const { return bytes.get(); }
};

struct Band {
  std::uint32_t first_row = 0;
  std::uint32_t rows = 0;
  RawBuffer deflated;  // the first `used` bytes
  std::size_t used = 0;
  std::uint32_t adler = 1;
  std::string error;
};

// The band's filtered rows, deflated as one piece of the whole stream.
void deflate_band(Band& band, const std::uint8_t* rgba, std::size_t stride, bool last) {
  const std::size_t line = stride + 1;
  const std::vector<std::uint8_t> zero_row(stride);
  auto filter_rows = [&](std::size_t first, std::size_t count, std::uint8_t* out) {
    for (std::size_t r = first; r < first + count; ++r, out += line)
      detail::filter_row(rgba + r * stride, r == 0 ? zero_row.data() : rgba + (r - 1) * stride, stride, out);
  };
  const RawBuffer filtered(std::size_t{band.rows} * line);
  filter_rows(band.first_row, band.rows, filtered.data());
  band.adler = adler32::update(1, {filtered.data(), filtered.size});

  z_stream z{};
  if (deflateInit2(&z, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    band.error = "cannot start the deflate stream";
    return;
  }
  // Ended on every way out, an allocation failure below included.
  struct End {
    z_stream& z;
    ~End() { deflateEnd(&z); }
  } end{z};
  if (band.first_row > 0) {
    // The rows before the band, filtered again: the same bytes the band
    // before holds, so the dictionary is what one pass would have seen.
    const std::size_t dict_rows = std::min<std::size_t>(band.first_row, (kWindow + line - 1) / line);
    const RawBuffer before(dict_rows * line);
    filter_rows(band.first_row - dict_rows, dict_rows, before.data());
    const std::size_t dict = std::min(kWindow, before.size);
    deflateSetDictionary(&z, before.data() + before.size - dict, static_cast<uInt>(dict));
  }
  // Room for all of it in one call as a rule: the bound, plus the sync
  // flush's empty stored block.
  band.deflated = RawBuffer(deflateBound(&z, filtered.size) + 16);
  // zlib counts in 32 bits: a huge band goes in steps.
  constexpr std::size_t kStep = std::size_t{1} << 30;
  z.next_in = filtered.data();
  std::size_t in_left = filtered.size;
  for (;;) {
    if (band.used == band.deflated.size) {
      RawBuffer more(band.used + band.used / 2 + 64);
      std::memcpy(more.data(), band.deflated.data(), band.used);
      band.deflated = std::move(more);
    }
    z.next_out = band.deflated.data() + band.used;
    z.avail_out = static_cast<uInt>(std::min(band.deflated.size - band.used, kStep));
    const uInt step = static_cast<uInt>(std::min(in_left, kStep));
    const bool final_input = step == in_left;
    z.avail_in = step;
    const int rc = deflate(&z, final_input ? (last ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH);
    in_left -= step - z.avail_in;
    band.used = static_cast<std::size_t>(z.next_out - band.deflated.data());
    // No progress with output room left: zlib's state is broken.
    if (rc == Z_STREAM_ERROR || (rc == Z_BUF_ERROR && z.avail_out > 0)) {
      band.error = z.msg ? z.msg : "deflate failed";
      break;
    }
    // A sync flush is complete once it left output room unused.
    if (last ? rc == Z_STREAM_END : (final_input && in_left == 0 && z.avail_out > 0)) break;
  }
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
  out.insert(out.end(), b, b + 4);
}

// Length, type, data, and the CRC over type and data.
void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], const std::uint8_t* data, std::size_t n) {
  put_u32(out, static_cast<std::uint32_t>(n));
  const std::size_t at = out.size();
  out.insert(out.end(), type, type + 4);
  if (n > 0) out.insert(out.end(), data, data + n);
  put_u32(out, static_cast<std::uint32_t>(crc32_z(0, out.data() + at, 4 + n)));
}

}  // namespace

SdkResult<std::vector<std::uint8_t>> encode_png(std::uint16_t width, std::uint16_t height, const Framebuffer& rgba) {
  return detail::encode_png(width, height, rgba, runtime::Runtime::get().parallel_threads() + 1);
}

SdkResult<std::vector<std::uint8_t>> detail::encode_png(std::uint16_t width, std::uint16_t height,
                                                        const std::vector<std::uint8_t>& rgba,
                                                        std::size_t max_threads) {
  auto failed = [](std::string_view why) {
    return fail(SdkError::client(fmt::format("failed to encode desktop screenshot: {}", why)));
  };
  if (width == 0) return failed("Image width is zero in IHDR");
  if (height == 0) return failed("Image height is zero in IHDR");
  const std::size_t stride = std::size_t{width} * 4;
  if (rgba.size() != stride * height) return failed("the pixel buffer does not match the image size");

  const std::size_t line = stride + 1;
  const std::size_t threads = std::max<std::size_t>(1, max_threads);
  const std::size_t by_size = std::max<std::size_t>(1, line * height / kMinBandBytes);
  const std::size_t by_threads = threads > 1 ? threads * kBandsPerThread : 1;
  const std::size_t bands_wanted = std::min<std::size_t>({by_size, by_threads, height});
  std::vector<Band> bands(bands_wanted);
  for (std::size_t i = 0; i < bands.size(); ++i) {
    bands[i].first_row = static_cast<std::uint32_t>(height * i / bands.size());
    bands[i].rows = static_cast<std::uint32_t>(height * (i + 1) / bands.size()) - bands[i].first_row;
  }
  runtime::parallel_for(bands.size(), threads, [&](std::size_t i) noexcept {
    try {
      deflate_band(bands[i], rgba.data(), stride, i + 1 == bands.size());
    } catch (const std::bad_alloc&) {
      bands[i].error = "out of memory";
    }
  });

  std::vector<std::uint8_t> stream;
  std::size_t deflated = 0;
  for (const Band& b : bands) {
    if (!b.error.empty()) return failed(b.error);
    deflated += b.used;
  }
  // The zlib header of a 32 KiB window at the default level (6), the
  // bands, the check value of all the filtered bytes.
  stream.reserve(deflated + 6);
  stream.push_back(0x78);
  stream.push_back(0x9c);
  std::uint32_t adler = bands[0].adler;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    stream.insert(stream.end(), bands[i].deflated.data(), bands[i].deflated.data() + bands[i].used);
    if (i > 0)
      adler = static_cast<std::uint32_t>(
          adler32_combine(adler, bands[i].adler, static_cast<z_off_t>(std::size_t{bands[i].rows} * line)));
  }
  put_u32(stream, static_cast<std::uint32_t>(adler));

  std::vector<std::uint8_t> png;
  png.reserve(stream.size() + 64 + 12 * (stream.size() / kMaxIdat + 1));
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  png.insert(png.end(), kSignature, kSignature + 8);
  // Width, height, depth 8, colour type 6 (RGBA), compression 0, filter
  // method 0, no interlace.
  std::array<std::uint8_t, 13> ihdr{0, 0, std::uint8_t(width >> 8), std::uint8_t(width), 0, 0,
                                    std::uint8_t(height >> 8), std::uint8_t(height), 8, 6, 0, 0, 0};
  put_chunk(png, "IHDR", ihdr.data(), ihdr.size());
  for (std::size_t at = 0; at < stream.size(); at += kMaxIdat)
    put_chunk(png, "IDAT", stream.data() + at, std::min(kMaxIdat, stream.size() - at));
  put_chunk(png, "IEND", nullptr, 0);
  return png;
}

}  // namespace corvinthal::desktop
