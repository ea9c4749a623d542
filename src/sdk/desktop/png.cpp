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
//
// The bands whose rows are final are deflated on the pool while the
// caller reads the rest of the pixels: a thread of the pool or finish,
// whichever takes a band first, deflates it.
//
// zlib deflates the same rows after the same dictionary to the same bytes,
// so a band whose rows (and the rows before it that its filter and
// dictionary read) are unchanged since the last screenshot is not deflated
// again: the encoder keeps the pixels its bands were made from. The PNG
// is the same as a fresh encoder's, byte for byte.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <boost/asio/post.hpp>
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

// The rows of the band's own dictionary: up to the 32 KiB before it.
std::size_t dictionary_rows(std::size_t first_row, std::size_t line) {
  return std::min(first_row, (kWindow + line - 1) / line);
}

// The first row a band's deflated bytes depend on: its dictionary's first
// row, whose filter looks at the row above it.
std::size_t first_row_read(std::size_t first_row, std::size_t line) {
  const std::size_t dict_first = first_row - dictionary_rows(first_row, line);
  return dict_first > 0 ? dict_first - 1 : 0;
}

}  // namespace

struct PngEncoder::Band {
  std::uint32_t first_row = 0;
  std::uint32_t rows = 0;
  RawBuffer deflated;  // the first `used` bytes
  std::size_t used = 0;
  std::uint32_t adler = 1;
  std::string error;
};

struct PngEncoder::Jobs {
  enum : std::uint8_t { Open = 0, Taken = 1, Done = 2 };
  explicit Jobs(std::size_t n) : state(std::make_unique<std::atomic<std::uint8_t>[]>(n)), count(n) {}

  bool take(std::size_t i) noexcept {
    std::uint8_t open = Open;
    return state[i].compare_exchange_strong(open, Taken, std::memory_order_acq_rel);
  }
  // Under the lock, so that a waiter cannot miss it between its check and
  // its sleep.
  void finished(std::size_t i) noexcept {
    {
      std::lock_guard lock(mutex);
      state[i].store(Done, std::memory_order_release);
    }
    done.notify_all();
  }
  void wait() noexcept {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] {
      for (std::size_t i = 0; i < count; ++i)
        if (state[i].load(std::memory_order_acquire) == Taken) return false;
      return true;
    });
  }

  std::unique_ptr<std::atomic<std::uint8_t>[]> state;  // per band, value-initialised: Open
  std::size_t count;
  std::mutex mutex;
  std::condition_variable done;
};

namespace {

using Band = PngEncoder::Band;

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
  band.used = 0;
  band.error.clear();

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
    const std::size_t dict_rows = dictionary_rows(band.first_row, line);
    const RawBuffer before(dict_rows * line);
    filter_rows(band.first_row - dict_rows, dict_rows, before.data());
    const std::size_t dict = std::min(kWindow, before.size);
    deflateSetDictionary(&z, before.data() + before.size - dict, static_cast<uInt>(dict));
  }
  // Room for all of it in one call as a rule: the bound, plus the sync
  // flush's empty stored block. A buffer from an earlier screenshot that
  // is large enough serves again.
  const std::size_t room = deflateBound(&z, filtered.size) + 16;
  if (band.deflated.size < room) band.deflated = RawBuffer(room);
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

PngEncoder::PngEncoder() = default;
PngEncoder::PngEncoder(PngEncoder&& other) noexcept { *this = std::move(other); }

// The pool's tasks hold the encoder's address: none may be running on
// either side when the bands change hands.
PngEncoder& PngEncoder::operator=(PngEncoder&& other) noexcept {
  if (this == &other) return *this;
  drain();
  other.drain();
  width_ = other.width_;
  height_ = other.height_;
  bands_ = std::move(other.bands_);
  source_ = std::move(other.source_);
  source_size_ = other.source_size_;
  started_ = other.started_;
  refused_ = std::move(other.refused_);
  rgba_ = other.rgba_;
  threads_ = other.threads_;
  reusable_ = other.reusable_;
  next_band_ = other.next_band_;
  stale_ = std::move(other.stale_);
  jobs_ = std::move(other.jobs_);
  return *this;
}

PngEncoder::~PngEncoder() { drain(); }

void PngEncoder::drain() noexcept {
  if (!jobs_) return;
  // The bands handed to the pool are deflated here if no task has taken
  // them yet: a task still queued then finds nothing to do, and the
  // encoder can still be finished.
  for (std::size_t i = 0; i < std::min(next_band_, jobs_->count); ++i) {
    take_band(i);
  }
  jobs_->wait();
}

SdkResult<std::vector<std::uint8_t>> PngEncoder::encode(std::uint16_t width, std::uint16_t height,
                                                        std::span<const std::uint8_t> rgba) {
  return encode(width, height, rgba, runtime::Runtime::get().parallel_threads() + 1);
}

SdkResult<std::vector<std::uint8_t>> PngEncoder::encode(std::uint16_t width, std::uint16_t height,
                                                        std::span<const std::uint8_t> rgba,
                                                        std::size_t max_threads) {
  begin(width, height, rgba, max_threads);
  return finish();
}

void PngEncoder::begin(std::uint16_t width, std::uint16_t height, std::span<const std::uint8_t> rgba) {
  begin(width, height, rgba, runtime::Runtime::get().parallel_threads() + 1);
}

void PngEncoder::begin(std::uint16_t width, std::uint16_t height, std::span<const std::uint8_t> rgba,
                       std::size_t max_threads) {
  // A screenshot left unfinished may have deflated bands from rows that the
  // source does not hold yet: none of it can serve again.
  if (started_) *this = PngEncoder();
  started_ = true;
  refused_.clear();
  if (width == 0) refused_ = "Image width is zero in IHDR";
  else if (height == 0) refused_ = "Image height is zero in IHDR";
  else if (rgba.size() != std::size_t{width} * 4 * height) refused_ = "the pixel buffer does not match the image size";
  if (!refused_.empty()) return;

  rgba_ = rgba;
  threads_ = std::max<std::size_t>(1, max_threads);
  next_band_ = 0;
  const std::size_t line = std::size_t{width} * 4 + 1;
  const std::size_t by_size = std::max<std::size_t>(1, line * height / kMinBandBytes);
  const std::size_t by_threads = threads_ > 1 ? threads_ * kBandsPerThread : 1;
  const std::size_t band_count = std::min<std::size_t>({by_size, by_threads, height});
  // A band deflates to the same bytes as long as the rows it reads are the
  // same; between two screenshots most of a desktop is. The rows are
  // compared with the pixels the bands were made from.
  reusable_ = width == width_ && height == height_ && bands_.size() == band_count && source_size_ == rgba.size();
  if (!reusable_) {
    width_ = width;
    height_ = height;
    bands_ = std::vector<Band>(band_count);
    for (std::size_t i = 0; i < band_count; ++i) {
      bands_[i].first_row = static_cast<std::uint32_t>(height * i / band_count);
      bands_[i].rows = static_cast<std::uint32_t>(height * (i + 1) / band_count) - bands_[i].first_row;
    }
    if (source_size_ != rgba.size()) {
      source_.reset();
      source_size_ = 0;
      source_ = std::make_unique_for_overwrite<std::uint8_t[]>(rgba.size());
      source_size_ = rgba.size();
    }
  }
  stale_.assign(band_count, 0);
  jobs_ = std::make_shared<Jobs>(band_count);
}

void PngEncoder::take_band(std::size_t i) noexcept {
  if (!jobs_->take(i)) return;
  run_band(i);
  jobs_->finished(i);
}

void PngEncoder::run_band(std::size_t i) noexcept {
  const std::size_t stride = std::size_t{width_} * 4;
  const std::size_t line = stride + 1;
  Band& band = bands_[i];
  if (reusable_) {
    // The source still holds the last screenshot's rows everywhere: it
    // takes the new ones only in finish, once every band is judged.
    const std::size_t from = first_row_read(band.first_row, line) * stride;
    const std::size_t to = (std::size_t{band.first_row} + band.rows) * stride;
    if (std::memcmp(rgba_.data() + from, source_.get() + from, to - from) == 0) return;
  }
  stale_[i] = 1;
  try {
    deflate_band(band, rgba_.data(), stride, i + 1 == bands_.size());
  } catch (const std::bad_alloc&) {
    band.error = "out of memory";
  }
}

void PngEncoder::rows_final(std::size_t rows) {
  if (!started_ || !refused_.empty()) return;
  std::size_t upto = next_band_;
  while (upto < bands_.size() && std::size_t{bands_[upto].first_row} + bands_[upto].rows <= rows) ++upto;
  const std::size_t first = next_band_;
  if (upto == first) return;
  next_band_ = upto;
  runtime::Runtime& runtime = runtime::Runtime::get();
  if (threads_ <= runtime.parallel_threads()) {
    // Fewer threads than the pool has: the caller's loop keeps to them.
    runtime::parallel_for(upto - first, threads_, [&](std::size_t k) noexcept {
      take_band(first + k);
    });
    return;
  }
  // One task per band, so that the caller goes back to reading at once.
  for (std::size_t i = first; i < upto; ++i) {
    try {
      boost::asio::post(runtime.parallel_pool(), [this, i, jobs = jobs_] {
        if (!jobs->take(i)) return;
        run_band(i);
        jobs->finished(i);
      });
    } catch (const std::bad_alloc&) {
      // Left open: finish deflates it.
    }
  }
}

SdkResult<std::vector<std::uint8_t>> PngEncoder::finish() {
  auto failed = [](std::string_view why) {
    return fail(SdkError::client(fmt::format("failed to encode desktop screenshot: {}", why)));
  };
  if (!started_) return failed("no screenshot was begun");
  if (!refused_.empty()) {
    started_ = false;
    return failed(refused_);
  }
  // Every band not taken yet, then the ones the pool is still deflating.
  next_band_ = bands_.size();
  runtime::parallel_for(bands_.size(), threads_, [&](std::size_t i) noexcept { take_band(i); });
  jobs_->wait();
  started_ = false;
  const std::uint16_t width = width_;
  const std::uint16_t height = height_;
  const std::size_t stride = std::size_t{width} * 4;
  const std::size_t line = stride + 1;
  const std::size_t band_count = bands_.size();
  runtime::parallel_for(band_count, threads_, [&](std::size_t i) noexcept {
    if (!stale_[i]) return;
    const std::size_t from = std::size_t{bands_[i].first_row} * stride;
    std::memcpy(source_.get() + from, rgba_.data() + from, std::size_t{bands_[i].rows} * stride);
  });

  std::size_t deflated = 0;
  for (const Band& b : bands_) {
    if (!b.error.empty()) {
      const std::string why = b.error;
      *this = PngEncoder();  // nothing of a failed screenshot serves again
      return failed(why);
    }
    deflated += b.used;
  }
  // The zlib stream: the header of a 32 KiB window at the default level
  // (6), the bands, the check value of all the filtered bytes.
  std::uint32_t adler = bands_[0].adler;
  for (std::size_t i = 1; i < band_count; ++i)
    adler = static_cast<std::uint32_t>(
        adler32_combine(adler, bands_[i].adler, static_cast<z_off_t>(std::size_t{bands_[i].rows} * line)));
  const std::uint8_t header[2] = {0x78, 0x9c};
  const std::uint8_t trailer[4] = {std::uint8_t(adler >> 24), std::uint8_t(adler >> 16), std::uint8_t(adler >> 8),
                                   std::uint8_t(adler)};
  std::vector<std::span<const std::uint8_t>> pieces;
  pieces.reserve(band_count + 2);
  pieces.emplace_back(header, 2);
  for (const Band& b : bands_) pieces.emplace_back(b.deflated.data(), b.used);
  pieces.emplace_back(trailer, 4);
  const std::size_t stream_size = deflated + 6;

  std::vector<std::uint8_t> png;
  png.reserve(stream_size + 64 + 12 * (stream_size / kMaxIdat + 1));
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  png.insert(png.end(), kSignature, kSignature + 8);
  // Width, height, depth 8, colour type 6 (RGBA), compression 0, filter
  // method 0, no interlace.
  std::array<std::uint8_t, 13> ihdr{0, 0, std::uint8_t(width >> 8), std::uint8_t(width), 0, 0,
                                    std::uint8_t(height >> 8), std::uint8_t(height), 8, 6, 0, 0, 0};
  put_chunk(png, "IHDR", ihdr.data(), ihdr.size());
  // The stream in IDAT chunks of at most kMaxIdat bytes, straight from the
  // pieces.
  std::size_t piece = 0, offset = 0;
  for (std::size_t left = stream_size; left > 0;) {
    const std::size_t n = std::min(kMaxIdat, left);
    put_u32(png, static_cast<std::uint32_t>(n));
    const std::size_t at = png.size();
    png.insert(png.end(), {'I', 'D', 'A', 'T'});
    for (std::size_t want = n; want > 0;) {
      const std::size_t take = std::min(want, pieces[piece].size() - offset);
      png.insert(png.end(), pieces[piece].data() + offset, pieces[piece].data() + offset + take);
      want -= take;
      offset += take;
      if (offset == pieces[piece].size()) ++piece, offset = 0;
    }
    put_u32(png, static_cast<std::uint32_t>(crc32_z(0, png.data() + at, 4 + n)));
    left -= n;
  }
  put_chunk(png, "IEND", nullptr, 0);
  return png;
}

SdkResult<std::vector<std::uint8_t>> encode_png(std::uint16_t width, std::uint16_t height, const Framebuffer& rgba) {
  return PngEncoder().encode(width, height, rgba);
}

SdkResult<std::vector<std::uint8_t>> detail::encode_png(std::uint16_t width, std::uint16_t height,
                                                        std::span<const std::uint8_t> rgba,
                                                        std::size_t max_threads) {
  return PngEncoder().encode(width, height, rgba, max_threads);
}

}  // namespace corvinthal::desktop
