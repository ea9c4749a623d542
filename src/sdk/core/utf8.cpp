#include "sdk/core/utf8.hpp"

namespace corvinthal {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Lead {
  unsigned char length;  // 0: not a lead byte
  unsigned char second_lo, second_hi;
};

// The length of the sequence a byte starts and the range its second byte
// must lie in (which rules out overlong forms, surrogates and values past
// U+10FFFF).
Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Lead lead = lead_of(b);
    std::size_t j = i + 1;
    if (lead.length != 0 && j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c >= lead.second_lo && c <= lead.second_hi) {
        ++j;
        while (j < i + lead.length && j < s.size() &&
               (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80)
          ++j;
      }
    }
    if (lead.length != 0 && j == i + lead.length) {
      out.append(s.substr(i, lead.length));
    } else {
      out.append(kReplacement);
    }
    i = j;
  }
  return out;
}

}  // namespace corvinthal
