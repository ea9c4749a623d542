#include "sdk/core/json/text.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "sdk/core/json/scan.hpp"

namespace corvinthal::json {

bool valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    while (end - p >= 8 && detail::all_ascii(detail::load8(reinterpret_cast<const char*>(p)))) p += 8;
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    // n counts the continuation bytes. 0xC0 and 0xC1 can only start overlong two-byte forms, and
    // leads above 0xF4 would pass U+10FFFF. A stray continuation byte falls into the final else.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte needs n bytes after it, so at least n+1 bytes must remain. For example, E2
    // with only two bytes left fails.
    if (static_cast<std::size_t>(end - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // This rejects overlong and out-of-range values. E0 80 80 decodes to 0, which is below 0x800.
    // ED A0 80 decodes to 0xD800, a surrogate. F4 90 80 80 decodes to 0x110000, which is above
    // 0x10FFFF.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += n + 1;
  }
  return true;
}

namespace {

struct Range {
  std::uint32_t lo, hi;
};

// Characters shown escaped: format characters, separators other than the
// space, private use, and the common blocks of combining marks.
constexpr Range kHidden[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x0483, 0x0489},
    {0x0591, 0x05BD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x064B, 0x065F},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x1680, 0x1680}, {0x180E, 0x180E},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x2000, 0x200F}, {0x2028, 0x202F},
    {0x205F, 0x2064}, {0x2066, 0x206F}, {0x20D0, 0x20FF}, {0x3000, 0x3000},
    {0xE000, 0xF8FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
    {0xF0000, 0x10FFFF},
};

bool hidden(std::uint32_t cp) {
  // This covers the C0 controls, DEL and the C1 controls. The range table is then searched
  // linearly.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  for (const auto& r : kHidden)
    if (cp >= r.lo && cp <= r.hi) return true;
  return false;
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const auto* start = p;
    std::uint32_t cp = *p++;
    if (cp >= 0x80) {
      // The lead byte alone picks the continuation count, and those bytes are not checked. A
      // truncated sequence stops at end, so p never runs past it.
      int n = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : 1;
      cp &= n == 3 ? 0x07 : n == 2 ? 0x0F : 0x1F;
      // For "é" (C3 A9), n is 1 and cp becomes (0xC3 & 0x1F) << 6 | 0x29 = 0xE9. That value is not
      // hidden, so both original bytes are copied.
      for (int i = 0; i < n && p < end; ++i) cp = (cp << 6) | (*p++ & 0x3F);
    }
    switch (cp) {
      case '\0':
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (hidden(cp))
      out += fmt::format("\\u{{{:x}}}", cp);
    else
      out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
  }
  out.push_back('"');
  return out;
}

}  // namespace corvinthal::json
