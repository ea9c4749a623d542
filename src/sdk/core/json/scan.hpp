#pragma once
// Scanning helpers shared by the reader and the writer. The word tests look
// at eight bytes at a time for a byte that ends a plain run of string text
// (a control character, '"' or '\\').

#include <bit>
#include <cstdint>
#include <cstring>

namespace corvinthal::json::detail {

inline std::uint64_t load8(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The high bit of each byte of v (in memory order, least significant first)
// that may end a plain run. Bits above the lowest may be false positives
// (a borrow carries into the next byte), the lowest never is and none is
// missed: so the lowest set bit marks the first stopping byte exactly.
inline std::uint64_t stop_mask(std::uint64_t v) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  std::uint64_t control = (v - 0x2020202020202020ULL) & ~v & highs;
  return control | has_zero(v ^ (ones * '"')) | has_zero(v ^ (ones * '\\'));
}
static_assert(std::endian::native == std::endian::little, "the word scans read bytes little-endian");

// How many bytes of a word come before the first one stop_mask marked.
inline unsigned bytes_before(std::uint64_t stop) noexcept {
  return static_cast<unsigned>(std::countr_zero(stop)) >> 3;
}

inline bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

inline bool all_ascii(std::uint64_t v) noexcept { return (v & 0x8080808080808080ULL) == 0; }

}  // namespace corvinthal::json::detail
