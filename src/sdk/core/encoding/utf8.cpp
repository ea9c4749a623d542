/*
 * Validates, repairs, decodes and trims UTF-8 text, and every routine reads it through decode_at,
 * which decodes one character at an index and, for an ill-formed sequence, gives the length of its
 * maximal subpart. valid_up_to, code_points and trim_start stop at the first invalid sequence,
 * while lossy and find_white_space step over it by that length. trim_end instead reads backwards
 * through decode_before, which finds where the last character starts and then decodes it forwards
 * with decode_at.
 */
#include "sdk/core/encoding/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace corvinthal::utf8 {

namespace {

struct Decoded {
  char32_t cp;
  // A valid character has len 1 to 4 and bad 0; an invalid one has len 0 and bad of at least 1.
  std::size_t len;  // 0: invalid; then `bad` bytes form the maximal subpart
  std::size_t bad;
  bool incomplete = false;  // the text ended inside the sequence
};

// Decodes one character at s[i]. On an ill-formed sequence, `bad` is the
// length of its maximal subpart (at least 1).
Decoded decode_at(std::string_view s, std::size_t i) noexcept {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1, 0};
  std::size_t need;
  char32_t cp;
  // Only the second byte gets a narrower range: E0 and F0 exclude overlong forms, ED excludes the
  // surrogate range, and F4 excludes values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong two-byte forms, so they fall to the last branch, as do
  // continuation bytes 80..BF and F5..FF, each with bad 1.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Here bad counts the bytes present; for "\xE2\x82" at the end of the text, k is 2 when i + 2
    // reaches the size, so bad is 2 and incomplete is set.
    if (i + k >= s.size()) return {0, 0, k, true};
    unsigned char ck = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // bad is k, so the byte that fails is not consumed and the next decode starts on it; for E0
    // 80, the 80 is below A0 at k 1, so bad is 1.
    if (ck < l || ck > h) return {0, 0, k};
    cp = (cp << 6) | (ck & 0x3F);
  }
  return {cp, need + 1, 0};
}

// Decodes the character that ends at s[end - 1]; len 0 when the bytes there
// do not end a valid character.
Decoded decode_before(std::string_view s, std::size_t end) noexcept {
  std::size_t start = end;
  // Steps back over at most four bytes, stopping on the first byte that is not a continuation
  // byte.
  for (std::size_t n = 0; n < 4 && start > 0; ++n) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  Decoded d = decode_at(s, start);
  // A character that decodes but ends before `end` means the trailing bytes end no character, so
  // the result is invalid.
  if (d.len != 0 && start + d.len == end) return d;
  return {0, 0, 1};
}

}  // namespace

bool is_valid(std::string_view s) noexcept { return valid_up_to(s) == s.size(); }

std::size_t valid_up_to(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode_at(s, i);
    if (d.len == 0) break;
    i += d.len;
  }
  return i;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    if (d.len == 0) {
      // One U+FFFD per maximal subpart, so E0 80 gives two replacements: one for E0, then one for
      // the lone 80.
      out += "\xEF\xBF\xBD";
      i += d.bad;
    } else {
      out.append(s.substr(i, d.len));
      i += d.len;
    }
  }
  return out;
}

std::optional<Invalid> find_invalid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    // An incomplete sequence reports length 0, and describe uses the incomplete flag instead of
    // the length.
    if (d.len == 0) return Invalid{i, d.incomplete ? 0 : d.bad, d.incomplete};
    i += d.len;
  }
  return std::nullopt;
}

std::string describe(const Invalid& e, std::size_t base) {
  // base shifts the index, so a position within a slice can be reported relative to the text it
  // came from.
  if (e.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", base + e.index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", e.length, base + e.index);
}

std::optional<std::u32string> code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    if (d.len == 0) return std::nullopt;
    out.push_back(d.cp);
    i += d.len;
  }
  return out;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode_at(s, i);
    if (d.len == 0 || !is_white_space(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    Decoded d = decode_before(s, end);
    if (d.len == 0 || !is_white_space(d.cp)) break;
    end -= d.len;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

std::size_t find_white_space(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    // Invalid bytes are skipped and never count as white space.
    if (d.len == 0) {
      i += d.bad;
      continue;
    }
    if (is_white_space(d.cp)) return i;
    i += d.len;
  }
  return std::string_view::npos;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  // After trim_start the text never starts with white space, and find_white_space steps over
  // invalid bytes, so every piece pushed is non-empty.
  s = trim_start(s);
  while (!s.empty()) {
    std::size_t ws = find_white_space(s);
    out.push_back(s.substr(0, ws));
    if (ws == std::string_view::npos) break;
    s = trim_start(s.substr(ws));
  }
  return out;
}

}  // namespace corvinthal::utf8
