/*
 * Decodes the 64-digit hexadecimal chunk hashes the service sends into their 32 bytes, and renders
 * a rejected byte as a quoted, escaped character for the error text. decode_hash_hex checks the
 * length, then walks the digit pairs through digit_value, calling debug_char only to describe the
 * first bad byte.
 */
#include "sdk/artifact_storage/ingest/hash_hex.hpp"

#include <fmt/format.h>

namespace corvinthal::artifact_storage::ingest {

namespace {

// Value 0..15 for a digit of either case, or -1 so the caller can name the byte; 'C' gives 12.
int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string debug_char(unsigned char c) {
  switch (c) {
    case '\0': return "'\\0'";
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  // Controls, DEL, the C1 block with the no-break space, and the soft
  // hyphen do not print: they are shown by code point.
  if (c < 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0xad) return fmt::format("'\\u{{{:x}}}'", c);
  if (c < 0x80) return fmt::format("'{}'", static_cast<char>(c));
  // U+0080..U+00FF in UTF-8.
  const char utf8[2] = {static_cast<char>(0xc0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3f))};
  // For 0xe9 the two bytes are 0xc0|3 = 0xc3 and 0x80|0x29 = 0xa9, which print as 'é'.
  return fmt::format("'{}'", std::string_view(utf8, 2));
}

Result<ChunkHash, std::string> decode_hash_hex(std::string_view hex) {
  // Parity is checked before length, so a 3-digit string gets "Odd number of digits" and a
  // 62-digit one "Invalid string length".
  if (hex.size() % 2 != 0) return fail(std::string("Odd number of digits"));
  ChunkHash out{};
  if (hex.size() / 2 != out.size()) return fail(std::string("Invalid string length"));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto hi = static_cast<unsigned char>(hex[2 * i]);
    const auto lo = static_cast<unsigned char>(hex[2 * i + 1]);
    const int h = digit_value(hi);
    // The high digit of pair i sits at byte 2i and the low one at 2i+1; checking the high digit
    // first reports the earliest bad byte.
    if (h < 0) return fail(fmt::format("Invalid character {} at position {}", debug_char(hi), 2 * i));
    const int l = digit_value(lo);
    if (l < 0) return fail(fmt::format("Invalid character {} at position {}", debug_char(lo), 2 * i + 1));
    // The pair "a7" gives 10 << 4 | 7 = 0xa7.
    out[i] = static_cast<std::uint8_t>(h << 4 | l);
  }
  return out;
}

}  // namespace corvinthal::artifact_storage::ingest
