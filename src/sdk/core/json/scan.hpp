#pragma once
// Scanning helpers shared by the reader and the writer. The word tests look
// at eight bytes at a time: whether a word may hold a byte that ends a plain
// run of string text (a control character, '"' or '\\'). False positives are
// fine, the byte loop after it decides; false negatives are not.

#include <cstdint>
#include <cstring>

namespace corvinthal::json::detail {

inline std::uint64_t load8(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline bool may_need_escape(std::uint64_t v) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  std::uint64_t control = (v - 0x2020202020202020ULL) & ~v & highs;
  return (control | has_zero(v ^ (ones * '"')) | has_zero(v ^ (ones * '\\'))) != 0;
}

inline bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

inline bool all_ascii(std::uint64_t v) noexcept { return (v & 0x8080808080808080ULL) == 0; }

}  // namespace corvinthal::json::detail
