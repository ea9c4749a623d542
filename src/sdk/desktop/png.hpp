#pragma once
// The screenshot PNG encoder: RGBA at depth 8, the filter of each row
// chosen adaptively, the image data one zlib stream at level 6, deflated in
// bands on the data-parallel pool. An encoder kept from one screenshot to
// the next reuses the deflated bands whose pixels have not changed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sdk/core/error.hpp"

namespace corvinthal::desktop {

class PngEncoder {
 public:
  PngEncoder();
  PngEncoder(PngEncoder&&) noexcept;
  PngEncoder& operator=(PngEncoder&&) noexcept;
  ~PngEncoder();

  // The PNG of `rgba` (width x height pixels, 4 bytes each, rows top to
  // bottom) on the runtime's data-parallel pool and the calling thread.
  SdkResult<std::vector<std::uint8_t>> encode(std::uint16_t width, std::uint16_t height,
                                              std::span<const std::uint8_t> rgba);
  // The same on at most `max_threads` threads, the caller's included.
  SdkResult<std::vector<std::uint8_t>> encode(std::uint16_t width, std::uint16_t height,
                                              std::span<const std::uint8_t> rgba, std::size_t max_threads);

  // encode in steps, for pixels that arrive over time: begin with the
  // buffer they arrive in, tell rows_final each time the rows above a line
  // are written for good (the bands among them are deflated on the pool
  // while the caller goes on), and finish once all are. `rgba` must stay
  // valid and unchanged in the final rows until finish, or until the
  // encoder is begun again, assigned or destroyed (each waits for the
  // bands in progress). A begin without its finish voids what is kept.
  void begin(std::uint16_t width, std::uint16_t height, std::span<const std::uint8_t> rgba);
  void begin(std::uint16_t width, std::uint16_t height, std::span<const std::uint8_t> rgba,
             std::size_t max_threads);
  void rows_final(std::size_t rows);
  SdkResult<std::vector<std::uint8_t>> finish();
  bool started() const noexcept { return started_; }

  struct Band;
  struct Jobs;

 private:
  void run_band(std::size_t i) noexcept;
  // Takes and deflates, on the calling thread, the final bands that no
  // helper has taken.
  void run_final_bands() noexcept;
  // Deflates the final bands no helper has taken yet, and waits for the
  // ones being deflated: no helper refers to the encoder after.
  void drain() noexcept;

  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  std::vector<Band> bands_;
  // The pixels the bands were deflated from (empty when no band is valid),
  // and the buffer that the next screenshot's pixels are copied into as its
  // bands are judged; finish swaps them.
  std::unique_ptr<std::uint8_t[]> kept_;
  std::unique_ptr<std::uint8_t[]> spare_;
  std::size_t kept_size_ = 0;

  // The screenshot in progress.
  bool started_ = false;
  std::string refused_;                 // why it cannot be encoded
  std::span<const std::uint8_t> rgba_;
  std::size_t threads_ = 1;
  bool reusable_ = false;               // the kept bands and pixels are of this size
  std::size_t next_band_ = 0;           // the bands before it are final
  // Which thread deflates which band; shared with the helpers on the pool.
  std::shared_ptr<Jobs> jobs_;
};

}  // namespace corvinthal::desktop

namespace corvinthal::desktop::detail {

// Filters one row of RGBA pixels (`len` bytes, 4 per pixel) into `out`:
// the filter type byte, then `len` filtered bytes. Of the five filter
// types it keeps the one whose filtered bytes, each taken as a signed
// value, have the smallest sum of magnitudes; on a tie the lowest type.
// `above` is the row before (all zeros for the first row).
void filter_row(const std::uint8_t* row, const std::uint8_t* above, std::size_t len, std::uint8_t* out);
// The same without SIMD, byte by byte: what filter_row must match.
void filter_row_portable(const std::uint8_t* row, const std::uint8_t* above, std::size_t len, std::uint8_t* out);

// A one-off PNG (a fresh encoder) on at most `max_threads` threads, the
// caller's included.
SdkResult<std::vector<std::uint8_t>> encode_png(std::uint16_t width, std::uint16_t height,
                                                std::span<const std::uint8_t> rgba, std::size_t max_threads);

}  // namespace corvinthal::desktop::detail
