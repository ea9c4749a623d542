#include "sdk/core/encoding/utf8.hpp"

#include <gtest/gtest.h>

namespace corvinthal {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82" "x", R + "x"},              // truncated sequence: one replacement
      {"\xF0\x9F\x98", R},                    // truncated at the end
      {"\xC0\xAF", R + R},                    // overlong lead: every byte alone
      {"\xED\xA0\x80", R + R + R},            // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},    // past U+10FFFF
      {"\x80\x80", R + R},                    // lone continuation bytes
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8::lossy(in), out);
}

}  // namespace
}  // namespace corvinthal
