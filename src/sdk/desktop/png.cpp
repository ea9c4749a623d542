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
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "sdk/core/async/runtime.hpp"
#include "sdk/core/encoding/adler32.hpp"
#include "sdk/desktop/png.hpp"
#include "sdk/desktop/rfb.hpp"

namespace corvinthal::desktop {
namespace {

constexpr int kLevel = 6;
constexpr std::size_t kWindow = 32768;
// How often a helper looks for final bands while the rows arrive (more
// rarely the longer none comes), and for how long without one before it
// leaves.
constexpr std::chrono::microseconds kHelperPollFirst{50};
constexpr std::chrono::microseconds kHelperPollLast{1000};
constexpr std::chrono::milliseconds kHelperPatience{50};
// Bands below this size gain less from another thread than they lose in
// compression and start-up.
constexpr std::size_t kMinBandBytes = 128 * 1024;
// More bands than threads, so a thread that is late (the machine is busy)
// holds up less, and the bands whose rows arrive last, deflated after the
// last byte, are short. Three per thread cost about 2.5% in size on a
// desktop and save a millisecond at the end of a whole-screen shot.
constexpr std::size_t kBandsPerThread = 3;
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
  // Of the screenshot in progress, set by whoever takes the band.
  bool stale = false;      // deflated anew
  bool same_rows = false;  // its own rows are the kept pixels' rows
  // Between screenshots: the spare buffer holds the band's kept rows.
  bool spare_current = false;
};

// Which thread deflates which band. The bands below `ready` are final; pool
// tasks (helpers) take them while the caller goes on, the caller takes what
// is left in finish. Shared with the helpers, which may outlive the encoder:
// a helper touches the encoder only while it holds a band, and the encoder
// waits for every taken band before it lets go of the pixels or the bands,
// or hands them to another encoder.
struct PngEncoder::Jobs {
  enum : std::uint8_t { Open = 0, Taken = 1, Done = 2 };
  Jobs(PngEncoder* encoder, std::size_t n, std::size_t max_helpers)
      : state(std::make_unique<std::atomic<std::uint8_t>[]>(n)), count(n), helpers(max_helpers), owner(encoder) {}

  bool take(std::size_t i) noexcept {
    std::uint8_t open = Open;
    return state[i].compare_exchange_strong(open, Taken, std::memory_order_acq_rel);
  }
  // The first final band nobody has taken, now taken; count when none.
  std::size_t claim() noexcept {
    const std::size_t upto = ready.load();
    for (std::size_t i = 0; i < upto; ++i)
      if (take(i)) return i;
    return count;
  }
  std::size_t open_final() const noexcept {
    const std::size_t upto = ready.load();
    std::size_t n = 0;
    for (std::size_t i = 0; i < upto; ++i) n += state[i].load(std::memory_order_relaxed) == Open;
    return n;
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

  // One more helper at work, if final bands wait that the helpers at work
  // do not cover and the limit allows. Each helper calls it before every
  // band it takes, so helpers wake helpers: the encoder's caller wakes one
  // only when none is at work. A thread that wakes another may lose its
  // processor to it for milliseconds on a busy machine, and the caller is
  // the one reading the pixels.
  static void spawn(const std::shared_ptr<Jobs>& jobs) noexcept {
    std::size_t at_work = jobs->active.load();
    do {
      if (at_work >= jobs->helpers || jobs->open_final() <= at_work) return;
    } while (!jobs->active.compare_exchange_weak(at_work, at_work + 1));
    try {
      boost::asio::post(runtime::Runtime::get().parallel_pool(), [jobs] { help(jobs); });
    } catch (const std::bad_alloc&) {
      jobs->active.fetch_sub(1);  // the bands wait for finish
    }
  }

  // The first helper, posted when the screenshot begins whatever is final
  // yet: it waits for the rows on its own.
  static void start(const std::shared_ptr<Jobs>& jobs) noexcept {
    std::size_t none = 0;
    if (jobs->helpers == 0 || !jobs->active.compare_exchange_strong(none, 1)) return;
    try {
      boost::asio::post(runtime::Runtime::get().parallel_pool(), [jobs] { help(jobs); });
    } catch (const std::bad_alloc&) {
      jobs->active.fetch_sub(1);
    }
  }

  // Takes final bands until every band is taken. While the rows are still
  // arriving one helper (the poller) looks again now and then rather than
  // waiting to be woken, so the thread that reads them wakes nobody; it
  // gives up after a while without new rows (a capture stopped on the way)
  // or when the encoder closes the screenshot. Other helpers with nothing
  // to take leave.
  static void help(const std::shared_ptr<Jobs>& jobs) noexcept {
    using Clock = std::chrono::steady_clock;
    Clock::time_point last_band = Clock::now();
    auto pause = kHelperPollFirst;
    bool polling = false;
    for (;;) {
      spawn(jobs);
      const std::size_t i = jobs->claim();
      if (i != jobs->count) {
        jobs->owner.load()->run_band(i);
        jobs->finished(i);
        last_band = Clock::now();
        pause = kHelperPollFirst;
        continue;
      }
      if (jobs->ready.load() < jobs->count && !jobs->closed.load() && Clock::now() - last_band < kHelperPatience) {
        bool none = false;
        if (polling || jobs->poller.compare_exchange_strong(none, true)) {
          polling = true;
          std::this_thread::sleep_for(pause);
          pause = std::min(pause * 2, kHelperPollLast);
          continue;
        }
      }
      if (polling) jobs->poller = false;
      polling = false;
      jobs->active.fetch_sub(1);
      // rows_final may have moved `ready` after the claim above and still
      // counted this helper at work: look once more before leaving.
      std::size_t at_work = jobs->active.load();
      do {
        if (at_work >= jobs->helpers || jobs->open_final() == 0) return;
      } while (!jobs->active.compare_exchange_weak(at_work, at_work + 1));
    }
  }

  std::unique_ptr<std::atomic<std::uint8_t>[]> state;  // per band, value-initialised: Open
  std::size_t count;
  std::atomic<std::size_t> ready{0};   // the bands below are final
  std::atomic<std::size_t> active{0};  // helpers posted and not yet gone
  const std::size_t helpers;           // at most this many at once
  std::atomic<bool> closed{false};     // no band will become final
  std::atomic<bool> poller{false};     // a helper waits for final bands
  // The encoder the bands belong to; a helper looks it up only while it
  // holds a band, and a move hands the bands over with none held.
  std::atomic<PngEncoder*> owner;
  std::mutex mutex;
  std::condition_variable done;
};

namespace {

using Band = PngEncoder::Band;

// What deflating a band takes besides its output, kept by each thread from
// one band to the next: zlib's state (reset, not rebuilt) and the filtered
// rows. Fresh for every band, their pages cost as much to fault in as the
// filtering itself.
struct Scratch {
  z_stream z{};
  bool started = false;
  RawBuffer filtered;
  RawBuffer before;
  std::vector<std::uint8_t> zero_row;

  ~Scratch() {
    if (started) deflateEnd(&z);
  }
  bool start() {
    if (started && deflateReset(&z) == Z_OK) return true;
    if (started) deflateEnd(&z);
    z = z_stream{};
    started = deflateInit2(&z, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    return started;
  }
  static std::uint8_t* room(RawBuffer& b, std::size_t n) {
    if (b.size < n) b = RawBuffer(n);
    return b.data();
  }
  // A rare huge band does not hold on to its memory.
  void trim() {
    constexpr std::size_t kKeep = std::size_t{8} << 20;
    if (filtered.size > kKeep) filtered = RawBuffer();
    if (before.size > kKeep) before = RawBuffer();
  }
};

thread_local Scratch scratch;

// The band's filtered rows, deflated as one piece of the whole stream.
void deflate_band(Band& band, const std::uint8_t* rgba, std::size_t stride, bool last) {
  Scratch& s = scratch;
  struct Trim {
    Scratch& s;
    ~Trim() { s.trim(); }
  } trim{s};
  const std::size_t line = stride + 1;
  if (s.zero_row.size() < stride) s.zero_row.assign(stride, 0);
  auto filter_rows = [&](std::size_t first, std::size_t count, std::uint8_t* out) {
    for (std::size_t r = first; r < first + count; ++r, out += line)
      detail::filter_row(rgba + r * stride, r == 0 ? s.zero_row.data() : rgba + (r - 1) * stride, stride, out);
  };
  const std::size_t size = std::size_t{band.rows} * line;
  std::uint8_t* filtered = Scratch::room(s.filtered, size);
  filter_rows(band.first_row, band.rows, filtered);
  band.adler = adler32::update(1, {filtered, size});
  band.used = 0;
  band.error.clear();

  if (!s.start()) {
    band.error = "cannot start the deflate stream";
    return;
  }
  z_stream& z = s.z;
  if (band.first_row > 0) {
    // The rows before the band, filtered again: the same bytes the band
    // before holds, so the dictionary is what one pass would have seen.
    const std::size_t dict_rows = dictionary_rows(band.first_row, line);
    const std::size_t before_size = dict_rows * line;
    std::uint8_t* before = Scratch::room(s.before, before_size);
    filter_rows(band.first_row - dict_rows, dict_rows, before);
    const std::size_t dict = std::min(kWindow, before_size);
    deflateSetDictionary(&z, before + before_size - dict, static_cast<uInt>(dict));
  }
  // Room for all of it in one call as a rule: the bound, plus the sync
  // flush's empty stored block. A buffer from an earlier screenshot that
  // is large enough serves again.
  const std::size_t room = deflateBound(&z, size) + 16;
  if (band.deflated.size < room) band.deflated = RawBuffer(room);
  // zlib counts in 32 bits: a huge band goes in steps.
  constexpr std::size_t kStep = std::size_t{1} << 30;
  z.next_in = filtered;
  std::size_t in_left = size;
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

// The helpers hold the encoder's address: none may be deflating on either
// side when the bands change hands.
PngEncoder& PngEncoder::operator=(PngEncoder&& other) noexcept {
  if (this == &other) return *this;
  drain();
  other.drain();
  width_ = other.width_;
  height_ = other.height_;
  bands_ = std::move(other.bands_);
  kept_ = std::move(other.kept_);
  spare_ = std::move(other.spare_);
  kept_size_ = other.kept_size_;
  started_ = other.started_;
  refused_ = std::move(other.refused_);
  rgba_ = other.rgba_;
  threads_ = other.threads_;
  reusable_ = other.reusable_;
  next_band_ = other.next_band_;
  jobs_ = std::move(other.jobs_);
  if (jobs_) {
    jobs_->owner = this;
    jobs_->closed = false;
  }
  return *this;
}

PngEncoder::~PngEncoder() { drain(); }

void PngEncoder::drain() noexcept {
  if (!jobs_) return;
  jobs_->closed = true;
  // The final bands are deflated here if no helper has taken them yet: a
  // helper still queued then finds nothing to do, and the encoder can
  // still be finished.
  run_final_bands();
  jobs_->wait();
}

void PngEncoder::run_final_bands() noexcept {
  for (std::size_t i; (i = jobs_->claim()) != jobs_->count;) {
    run_band(i);
    jobs_->finished(i);
  }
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
  // kept pixels do not hold: none of it can serve again.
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
  reusable_ = width == width_ && height == height_ && bands_.size() == band_count && kept_size_ == rgba.size();
  if (!reusable_) {
    width_ = width;
    height_ = height;
    bands_ = std::vector<Band>(band_count);
    for (std::size_t i = 0; i < band_count; ++i) {
      bands_[i].first_row = static_cast<std::uint32_t>(height * i / band_count);
      bands_[i].rows = static_cast<std::uint32_t>(height * (i + 1) / band_count) - bands_[i].first_row;
    }
    if (kept_size_ != rgba.size()) {
      kept_.reset();
      spare_.reset();
      kept_size_ = 0;
      kept_ = std::make_unique_for_overwrite<std::uint8_t[]>(rgba.size());
      spare_ = std::make_unique_for_overwrite<std::uint8_t[]>(rgba.size());
      kept_size_ = rgba.size();
    }
  }
  jobs_ = std::make_shared<Jobs>(this, band_count, threads_ - 1);
  Jobs::start(jobs_);
}

void PngEncoder::run_band(std::size_t i) noexcept {
  const std::size_t stride = std::size_t{width_} * 4;
  const std::size_t line = stride + 1;
  Band& band = bands_[i];
  const std::uint8_t* now = rgba_.data();
  const std::size_t own = std::size_t{band.first_row} * stride;
  const std::size_t own_size = std::size_t{band.rows} * stride;
  band.same_rows = false;
  band.stale = true;
  if (reusable_) {
    // The kept pixels hold the last screenshot's rows everywhere until
    // finish: the bands below read some of this band's rows too.
    const std::size_t from = first_row_read(band.first_row, line) * stride;
    band.same_rows = std::memcmp(now + own, kept_.get() + own, own_size) == 0;
    band.stale = !band.same_rows || std::memcmp(now + from, kept_.get() + from, own - from) != 0;
  }
  if (band.stale) {
    try {
      deflate_band(band, now, stride, i + 1 == bands_.size());
    } catch (const std::bad_alloc&) {
      band.error = "out of memory";
    }
  }
  // The spare buffer becomes the kept pixels in finish: it takes the rows
  // now, on the band's own thread, unless it holds them already.
  if (!(band.same_rows && band.spare_current)) std::memcpy(spare_.get() + own, now + own, own_size);
}

void PngEncoder::rows_final(std::size_t rows) {
  if (!started_ || !refused_.empty()) return;
  std::size_t upto = next_band_;
  while (upto < bands_.size() && std::size_t{bands_[upto].first_row} + bands_[upto].rows <= rows) ++upto;
  if (upto == next_band_) return;
  next_band_ = upto;
  jobs_->ready.store(upto);
  if (jobs_->active.load() == 0) Jobs::spawn(jobs_);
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
  // Every band is final now: the helpers and the caller take what is left.
  next_band_ = bands_.size();
  jobs_->ready.store(next_band_);
  Jobs::spawn(jobs_);
  run_final_bands();
  jobs_->wait();
  started_ = false;
  const std::uint16_t width = width_;
  const std::uint16_t height = height_;
  const std::size_t line = std::size_t{width} * 4 + 1;
  const std::size_t band_count = bands_.size();

  std::size_t deflated = 0;
  for (const Band& b : bands_) {
    if (!b.error.empty()) {
      const std::string why = b.error;
      *this = PngEncoder();  // nothing of a failed screenshot serves again
      return failed(why);
    }
    deflated += b.used;
  }
  // This screenshot's pixels are kept; the last ones are the spare.
  for (Band& b : bands_) b.spare_current = b.same_rows;
  std::swap(kept_, spare_);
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
