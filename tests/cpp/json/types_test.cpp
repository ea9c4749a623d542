// Byte strings (strict base64), UUID text forms and secret text.

#include <gtest/gtest.h>

#include "json/fixtures.hpp"
#include "sdk/core/json/json.hpp"
#include "support/secret_release.hpp"

namespace corvinthal::json {
namespace {

// Turns a decode into one comparable string: the decoded bytes on success, or "error: " followed
// by the decoder's message, so each table row needs only an expected text.
std::string decode_b64(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::string error;
  if (!base64_decode(text, out, error)) return "error: " + error;
  return std::string(out.begin(), out.end());
}

// The decoder is strict: padding is required, so "aGk" fails rather than giving "hi". An input
// whose length leaves a remainder of 1 after division by four is reported by its length before any
// symbol is checked. '=' anywhere but the tail, whitespace, a trailing newline and the '-' and '_'
// symbols are each rejected with the byte's decimal code and zero-based offset; for example, the
// space in "a b=" is reported as 32 at offset 1.
TEST(JsonBase64, StrictDecoding) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"/w==", "\xff"},
      {"aGk", "error: Invalid padding"},
      {"QUJDRA", "error: Invalid padding"},
      {"QUJDRA=", "error: Invalid padding"},
      {"QR==", "error: Invalid last symbol 82, offset 1."},
      {"Q", "error: Invalid input length: 1"},
      {"QUJDR", "error: Invalid input length: 5"},
      {"=", "error: Invalid symbol 61, offset 0."},
      {"aGk==", "error: Invalid symbol 61, offset 3."},
      {"QUJD=", "error: Invalid symbol 61, offset 4."},
      {"a b=", "error: Invalid symbol 32, offset 1."},
      {"aGk=\n", "error: Invalid symbol 10, offset 4."},
      {"-_8=", "error: Invalid symbol 45, offset 0."},
      {"aG=k", "error: Invalid symbol 61, offset 2."},
  };
  // Streaming the input into the expectation names the failing row, because all rows share this
  // one assertion.
  for (const auto& c : cases) EXPECT_EQ(decode_b64(c.in), c.out) << c.in;
  // Encoding always pads to a multiple of four characters, so the output round-trips through the
  // strict decoder above.
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("hi"), "aGk=");
  EXPECT_EQ(base64_encode("ABCD"), "QUJDRA==");
  EXPECT_EQ(base64_encode("\xff"), "/w==");
}

// On success the UUID is printed back in its lowercase hyphenated form, so every accepted spelling
// can be compared against the one canonical string.
std::string parse_uuid(std::string_view text) {
  Uuid u;
  std::string error;
  if (!Uuid::parse(text, u, error)) return "error: " + error;
  return u.to_string();
}

// Accepted forms are hyphenated, upper case, braced, with a lowercase urn:uuid: prefix, or 32 bare
// digits. Character positions in the messages are one-based: 'g' sits at index 44 after the
// 9-character prefix and is reported at 45. A braced form without hyphens counts as one group, not
// as the simple form.
TEST(JsonUuid, TextForms) {
  const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", canonical},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", canonical},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", canonical},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", canonical},
      {"67E5504410B1426F9247BB680E5FE0C8", canonical},
      {"", "error: invalid length: expected length 32 for simple format, found 0"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c",
       "error: invalid group length in group 4: expected 12, found 11"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "error: invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "error: invalid group count: expected 5, found 4"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "error: invalid group count: expected 5, found 1"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xc3\xa9",
       "error: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `\xc3\xa9` at 36"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cg",
       "error: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `g` at 45"},
      {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
       "error: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `U` at 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uuid(c.in), c.out) << c.in;
}

// Escapes force the reader to build the value in its scratch buffer, so both the successful read
// and the one failing on the bad escape \x must leave that buffer empty and must not leave a
// partial secret behind.
TEST(JsonSecret, ScratchIsWipedAndValuesMoveOut) {
  {
    Reader r(R"("se\ncret")");
    SecretString s;
    ASSERT_TRUE(read(r, s));
    EXPECT_EQ(s.view(), "se\ncret");
    EXPECT_TRUE(r.scratch().view().empty());
  }
  {
    Reader r(R"("se\ncr\x")");
    SecretString s;
    EXPECT_FALSE(read(r, s));
    EXPECT_TRUE(r.scratch().view().empty());
    EXPECT_TRUE(s.empty());
  }
  // Moving a secret empties its source, while copying keeps both equal. Plain encoding writes the
  // text unmasked.
  SecretString a("token");
  SecretString b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), "token");
  SecretString c = b;
  EXPECT_EQ(c, b);
  c.assign("x");
  EXPECT_EQ(c.view(), "x");
  EXPECT_EQ(encode(b), R"("token")");

  // A wrong type names the kind of value only.
  auto r = decode<SecretString>("true");
  // The message names only the kind of value ("a boolean"). Column 4 is the position just after
  // the four characters of true.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().error.text(), "invalid type: a boolean, expected a string at line 1 column 4");
}

using cvt_test::ReleaseWatch;

// ReleaseWatch records each released block as a pair of its size and whether it was zeroed. The
// 10-character secret going out of scope gives exactly one entry, (10, true).
TEST(JsonSecret, ReleasedBlocksAreZeroed) {
  {
    ReleaseWatch watch;
    { SecretString s("0123456789"); }
    ASSERT_EQ(ReleaseWatch::blocks().size(), 1u);
    EXPECT_EQ(ReleaseWatch::blocks()[0], std::make_pair(std::size_t{10}, true));
  }
  // A failed read lets go of the secret it had taken and of the scratch
  // space its escapes went through, both wiped.
  ReleaseWatch watch;
  // The escaped "to\nken" is 6 bytes once unescaped, so that is the token block's size. The
  // scratch block's size depends on the reader, so only its wiping is checked.
  auto r = decode<testing::Grant>(
      R"({"grant_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","bearer_token":"to\nken","x":1})");
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(ReleaseWatch::blocks().size(), 2u);
  EXPECT_EQ(ReleaseWatch::blocks()[0], std::make_pair(std::size_t{6}, true));  // the token
  EXPECT_TRUE(ReleaseWatch::blocks()[1].second);                                // the scratch space
}

// string_size must predict the escaped length exactly, and the masked form keeps that length, with
// one '*' per written character between the quotes. For example, q"b\s is written with 7
// characters inside the quotes, so it is masked as 7 stars.
TEST(JsonSecret, MaskedWritingKeepsTheLengthAndHidesTheText) {
  for (std::string_view s : {"", "plain", "q\"b\\s", "\t\x01\x1f\x7f", "\xc3\xa9"}) {
    std::string written, masked;
    write_string(written, s);
    write_masked_string(masked, s);
    EXPECT_EQ(string_size(s), written.size()) << s;
    EXPECT_EQ(masked, '"' + std::string(written.size() - 2, '*') + '"') << s;
  }

  auto grant = decode<testing::Grant>(
      R"({"grant_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","bearer_token":"s\u0001cr\"t","expires_at_ms":5})");
  ASSERT_TRUE(grant.ok());
  const std::string plain = encode(*grant);
  std::string masked;
  {
    MaskSecrets mask;
    masked = encode(*grant);
  }
  EXPECT_EQ(masked,
            R"({"grant_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","bearer_token":"************","expires_at_ms":5})");
  EXPECT_EQ(masked.size(), plain.size());
  EXPECT_EQ(encode(*grant), plain);  // the mask ends with its guard

  // encode_secret_to appends to the string's existing content and writes secrets in plain text,
  // without a MaskSecrets guard.
  std::string out = "prefix:";
  encode_secret_to(out, *grant);
  EXPECT_EQ(out, "prefix:" + plain);
}

}  // namespace
}  // namespace corvinthal::json
