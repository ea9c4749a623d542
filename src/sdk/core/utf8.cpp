#include "sdk/core/utf8.hpp"

#include <fmt/format.h>

namespace corvinthal::utf8 {

namespace {

// Length of the valid sequence at `i`, 0 when invalid there; sets
// `incomplete` when the text ends before the sequence could be judged.
// Follows the well-formed table of Unicode (no surrogates, no overlongs, at
// most U+10FFFF); an invalid sequence spans its longest valid prefix, at
// least one byte.
std::size_t valid_at(std::string_view s, std::size_t i, std::size_t& bad_len, bool& incomplete) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad_len = 1;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      incomplete = true;
      return 0;
    }
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      bad_len = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

std::optional<Invalid> find_invalid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    bool incomplete = false;
    std::size_t n = valid_at(s, i, bad, incomplete);
    if (n == 0) return Invalid{i, incomplete ? 0 : bad, incomplete};
    i += n;
  }
  return std::nullopt;
}

std::string describe(const Invalid& e, std::size_t base) {
  if (e.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", base + e.index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", e.length, base + e.index);
}

std::string to_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    bool incomplete = false;
    std::size_t n = valid_at(s, i, bad, incomplete);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    out += "\xEF\xBF\xBD";
    i += incomplete ? s.size() - i : bad;
  }
  return out;
}

}  // namespace corvinthal::utf8
