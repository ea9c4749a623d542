/*
 * Checks that base64 encoding gives the known padded forms and that decoding gives the original
 * back, including a NUL byte. Decode must reject short padding, whitespace, foreign symbols, text
 * after padding and the non-canonical "Zh==" and "Zm9=".
 */
#include "sdk/core/encoding/base64.hpp"

#include <gtest/gtest.h>

namespace corvinthal {
namespace {

TEST(Base64, RoundTripsAndRefusesMalformedText) {
  const std::pair<std::string, std::string> pairs[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"user:pa:ss", "dXNlcjpwYTpzcw=="},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [plain, coded] : pairs) {
    EXPECT_EQ(base64::encode(plain), coded);
    auto d = base64::decode(coded);
    ASSERT_TRUE(d.ok()) << coded;
    EXPECT_EQ(*d, plain);
  }
  for (const char* bad : {"Zg=", "Zm9v\n", "Zh==", "Zm9=", "Z===", "====", "Zm-v", "Zg==Zg==", "Z m9v"})
    EXPECT_FALSE(base64::decode(bad).ok()) << bad;
  // The error names the byte value of the bad symbol ('-' is 45) and its zero-based offset.
  EXPECT_EQ(base64::decode("Zm-v").error(), "invalid symbol 45 at offset 2");
}

}  // namespace
}  // namespace corvinthal
