#pragma once
// The insides of the screenshot PNG encoder (encode_png in rfb.hpp),
// exposed for its tests and benchmark.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sdk/core/error.hpp"

namespace corvinthal::desktop::detail {

// Filters one row of RGBA pixels (`len` bytes, 4 per pixel) into `out`:
// the filter type byte, then `len` filtered bytes. Of the five filter
// types it keeps the one whose filtered bytes, each taken as a signed
// value, have the smallest sum of magnitudes; on a tie the lowest type.
// `above` is the row before (all zeros for the first row).
void filter_row(const std::uint8_t* row, const std::uint8_t* above, std::size_t len, std::uint8_t* out);
// The same without SIMD, byte by byte: what filter_row must match.
void filter_row_portable(const std::uint8_t* row, const std::uint8_t* above, std::size_t len, std::uint8_t* out);

// encode_png on at most `max_threads` threads, the caller's included.
SdkResult<std::vector<std::uint8_t>> encode_png(std::uint16_t width, std::uint16_t height,
                                                const std::vector<std::uint8_t>& rgba, std::size_t max_threads);

}  // namespace corvinthal::desktop::detail
