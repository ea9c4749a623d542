#pragma once
// Lossy UTF-8: text from bytes that should be UTF-8 but may not be.

#include <string>
#include <string_view>

namespace corvinthal {

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal subpart (the Unicode Standard's recommended practice), so that
// "\xE2\x82" followed by "x" gives one U+FFFD before the "x".
std::string utf8_lossy(std::string_view bytes);

}  // namespace corvinthal
