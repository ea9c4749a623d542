#pragma once
// Adler-32 (RFC 1950), the check value of zlib streams, with AVX2 where
// the processor has it: zlib's own is byte by byte and would cost as much
// as the filtering of an image it checks.

#include <cstdint>
#include <span>

namespace corvinthal::adler32 {

// The check value of the bytes fed after `adler` (1 for none), as zlib's
// adler32(adler, data, size).
std::uint32_t update(std::uint32_t adler, std::span<const std::uint8_t> data);

// The check value zlib's own code gives, for comparison.
std::uint32_t update_portable(std::uint32_t adler, std::span<const std::uint8_t> data);

}  // namespace corvinthal::adler32
