#pragma once
// Scanning helpers shared by the reader and the writer: they look at sixteen
// bytes at a time (SSE2) or eight (one word) for a byte that ends a plain
// run of string text (a control character, '"' or '\\').

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

inline bool ends_plain_run(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

// The first byte in [p, end) that ends a plain run of string text, or end.
// `non_ascii` is set when a byte before it was not ASCII (and left as it
// was otherwise).
inline const char* find_stop(const char* p, const char* end, bool& non_ascii) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max);
    const unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control)));
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (stop) {
      const unsigned k = static_cast<unsigned>(std::countr_zero(stop));
      non_ascii |= (high & ((1u << k) - 1)) != 0;
      return p + k;
    }
    non_ascii |= high != 0;
    p += 16;
  }
#endif
  std::uint64_t high = 0;
  while (end - p >= 8) {
    const std::uint64_t v = load8(p);
    const std::uint64_t stop = stop_mask(v);
    if (stop) {
      const unsigned k = bytes_before(stop);
      high |= v & ((std::uint64_t{1} << (8 * k)) - 1);
      p += k;
      non_ascii |= (high & 0x8080808080808080ULL) != 0;
      return p;
    }
    high |= v;
    p += 8;
  }
  while (p < end && !ends_plain_run(static_cast<unsigned char>(*p)))
    high |= static_cast<unsigned char>(*p++);
  non_ascii |= (high & 0x8080808080808080ULL) != 0;
  return p;
}

inline bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

inline bool all_ascii(std::uint64_t v) noexcept { return (v & 0x8080808080808080ULL) == 0; }

}  // namespace corvinthal::json::detail
