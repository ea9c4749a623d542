// The RFB pieces that need no peer: version choice, security choice, VNC
// Authentication, pixel formats, key names and the PNG encoder.

#include <gtest/gtest.h>

#include "desktop/desktop_fake.hpp"
#include "sdk/desktop/rfb.hpp"

namespace corvinthal::desktop::test {
namespace {

// Errors are compared by their display text, which starts with the "Client error: " prefix that
// every expectation below spells out.
std::string error_of(const SdkError& e) { return e.display(); }

// The table shows how the reply is chosen. Minors 3, 7 and 8 are kept as they are. An unlisted
// minor such as 5 falls back to 3. A newer major or minor, such as 004.001 or 003.009, gets 8.
TEST(RfbVersion, ChoosesTheMinorTheServerCanTake) {
  struct Case {
    // The twelve banner bytes exactly as a server would send them, newline included.
    std::string banner;
    // Empty means the banner must be refused with `error`.
    std::optional<std::uint16_t> minor;
    std::string error;
  } cases[] = {
      {"RFB 003.008\n", 8, ""},
      {"RFB 003.007\n", 7, ""},
      {"RFB 003.003\n", 3, ""},
      {"RFB 003.005\n", 3, ""},
      {"RFB 004.001\n", 8, ""},
      {"RFB 003.009\n", 8, ""},
      {"RFB 003 008\n", 8, ""},
      {"RFB +03.008\n", 8, ""},
      {"RFX 003.008\n", std::nullopt, "invalid VNC protocol banner `RFX 003.008\n`"},
      {"RFB 003.0.8\n", std::nullopt, "invalid VNC protocol banner `RFB 003.0.8\n`"},
      {"RFB 0a3.008\n", std::nullopt, "invalid VNC protocol major version: invalid digit found in string"},
      {"RFB 003.-08\n", std::nullopt, "invalid VNC protocol minor version: invalid digit found in string"},
      {"RFB 003.\n\n\n\n", std::nullopt, "invalid VNC protocol minor version: cannot parse integer from empty string"},
      {"RFB 003.\xff""08\n", std::nullopt, "invalid VNC protocol banner: invalid utf-8 sequence of 1 bytes from index 8"},
  };
  for (const auto& c : cases) {
    // The separator between major and minor is not checked, so "RFB 003 008" is accepted. A
    // leading '+' also parses, but a '-', a letter or a byte that is not UTF-8 is refused.
    auto r = choose_rfb_minor(bytes_of(c.banner));
    if (c.minor) {
      ASSERT_TRUE(r.ok()) << c.banner;
      EXPECT_EQ(*r, *c.minor) << c.banner;
    } else {
      ASSERT_FALSE(r.ok()) << c.banner;
      EXPECT_EQ(error_of(r.error()), "Client error: " + c.error);
    }
  }
  // The reply pads the minor to three digits and ends with a newline, giving the same twelve-byte
  // shape as the banner.
  EXPECT_EQ(format_rfb_version(8), "RFB 003.008\n");
  EXPECT_EQ(format_rfb_version(3), "RFB 003.003\n");
}

TEST(RfbSecurity, PrefersAuthenticationOnlyWithAPassword) {
  // Type 2 (authentication) is chosen only when it is offered and a password is given. Otherwise
  // None (1) is chosen. If only 2 is offered and there is no password, it is an error that names
  // the cause.
  EXPECT_EQ(*choose_security_type(Bytes{2, 1}, false), 1);
  EXPECT_EQ(*choose_security_type(Bytes{2, 1}, true), 2);
  EXPECT_EQ(*choose_security_type(Bytes{1}, true), 1);
  EXPECT_EQ(error_of(choose_security_type(Bytes{2}, false).error()),
            "Client error: VNC server requires password authentication but no password was provided");
  // When no offered type is known, the error lists every advertised type in the server's order.
  EXPECT_EQ(error_of(choose_security_type(Bytes{16, 5}, true).error()),
            "Client error: unsupported VNC security types advertised by server: [16, 5]");
}

TEST(RfbSecurity, VncAuthenticationIsDesUnderTheBitReversedPassword) {
  // The bytes whose bit-reversal is the FIPS 81 key 01 23 45 67 89 AB CD EF;
  // "Now is t" encrypts to 3F A4 0E 8A 98 4D 48 15 under it.
  const std::string password("\x80\xC4\xA2\xE6\x91\xD5\xB3\xF7" "ignored", 15);
  // The challenge is two copies of one block. Each eight-byte half is encrypted on its own, so the
  // response is the expected block twice. Only the password's first eight bytes key the cipher,
  // and the trailing "ignored" has no effect.
  const Bytes challenge = concat({bytes_of("Now is t"), bytes_of("Now is t")});
  const Bytes block{0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15};
  auto r = vnc_auth_response(password, challenge);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Bytes(r->begin(), r->end()), concat({block, block}));
  // An empty password is a key of zero bytes, the same as eight NULs.
  EXPECT_EQ(*vnc_auth_response("", challenge), *vnc_auth_response(std::string(8, '\0'), challenge));
  // Any challenge that is not exactly sixteen bytes is refused, including fifteen.
  EXPECT_EQ(error_of(vnc_auth_response("pw", Bytes(15)).error()),
            "Client error: VNC authentication challenge must be 16 bytes");
}

TEST(RfbPixels, ClientFormatWireAndDecoding) {
  // The fields in order: 32 bits per pixel, depth 24, little-endian, true colour, each maximum
  // 255, shifts 16, 8 and 0, then three padding bytes.
  const Bytes wire{0x20, 0x18, 0x00, 0x01, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff, 0x10, 0x08, 0x00, 0x00, 0x00, 0x00};
  const auto w = kClientPixelFormat.wire();
  EXPECT_EQ(Bytes(w.begin(), w.end()), wire);
  EXPECT_EQ(*PixelFormat::parse(wire), kClientPixelFormat);
  EXPECT_EQ(error_of(PixelFormat::parse(Bytes(15)).error()), "Client error: invalid VNC pixel format payload length");

  using Px = std::array<std::uint8_t, 4>;
  // The pixel is read little-endian, so the bytes 00 00 ff 00 give 0x00ff0000 and red 255. The
  // fourth byte (0x99 below) is ignored, and alpha is always 255 here.
  EXPECT_EQ(*kClientPixelFormat.decode_pixel(Bytes{0x00, 0x00, 0xff, 0x00}), (Px{255, 0, 0, 255}));
  EXPECT_EQ(*kClientPixelFormat.decode_pixel(Bytes{0x10, 0x20, 0x30, 0x99}), (Px{0x30, 0x20, 0x10, 255}));
  PixelFormat five{16, 15, true, true, 31, 31, 31, 10, 5, 0};
  // red 16 of 31 -> 16 * 255 / 31 = 131, big-endian.
  EXPECT_EQ(*five.decode_pixel(Bytes{0x40, 0x00}), (Px{131, 0, 0, 255}));
  // At 16 bits per pixel a pixel takes two bytes, so three are refused.
  EXPECT_EQ(error_of(five.decode_pixel(Bytes{1, 2, 3}).error()), "Client error: desktop pixel buffer has an unexpected size");
  PixelFormat flat = five;
  flat.green_max = 0;
  // A zero maximum in any channel makes the format unusable, since the channel scale would divide
  // by it.
  EXPECT_EQ(error_of(flat.decode_pixel(Bytes{0, 0}).error()), "Client error: invalid VNC pixel format with zero channel range");
}

TEST(RfbInputNames, KeysButtonsAndCharacters) {
  struct Case {
    std::string name;
    std::uint32_t keysym;
  } keys[] = {{"a", 0x61},         {"A", 0x41},        {"\xc3\xa9", 0x010000E9}, {" Enter ", 0xFF0D},
              {"ESCAPE", 0xFF1B},  {"page_down", 0xFF56}, {"control", 0xFFE3},   {"F12", 0xFFC9},
              {"f05", 0xFFC2},     {"f+5", 0xFFC2},    {"F1", 0xFFBE},           {"space", 0x20}};
  for (const auto& k : keys) EXPECT_EQ(*key_name_to_keysym(k.name), k.keysym) << k.name;
  struct Bad {
    std::string name, error;
  } bad[] = {{"f13", "unsupported desktop key `f13`"},
             {"F0", "unsupported desktop key `F0`"},
             {" Bogus ", "unsupported desktop key `Bogus`"},
             {"\t", "desktop key name cannot be empty"},
             {"\x0b", "desktop key name cannot be empty"},
             {"\x01", "unsupported control character U+0001 for desktop typing"}};
  for (const auto& b : bad) EXPECT_EQ(error_of(key_name_to_keysym(b.name).error()), "Client error: " + b.error) << b.name;

  // Both newline and carriage return type Return (0xFF0D). Other code points follow the same
  // 0x01000000 offset used for keys, while control characters such as DEL are refused.
  EXPECT_EQ(*char_to_keysym(U'\n'), 0xFF0Du);
  EXPECT_EQ(*char_to_keysym(U'\r'), 0xFF0Du);
  EXPECT_EQ(*char_to_keysym(U'\b'), 0xFF08u);
  EXPECT_EQ(*char_to_keysym(U'~'), 0x7Eu);
  EXPECT_EQ(*char_to_keysym(U'\U0001F600'), 0x0101F600u);
  EXPECT_EQ(error_of(char_to_keysym(0x7F).error()),
            "Client error: unsupported control character U+007F for desktop typing");

  // Buttons are mask bits 1, 2 and 4. The case is ignored, but whitespace is not trimmed, and the
  // error echoes the name in lower case.
  EXPECT_EQ(*parse_mouse_button("LEFT"), 1);
  EXPECT_EQ(*parse_mouse_button("middle"), 2);
  EXPECT_EQ(*parse_mouse_button("Right"), 4);
  EXPECT_EQ(error_of(parse_mouse_button("Left ").error()),
            "Client error: unsupported mouse button `left `; expected left, middle, or right");
}

TEST(RfbPng, EncodesRgbaAndRefusesAnEmptyImage) {
  Framebuffer fb = new_framebuffer(3, 2);
  for (std::size_t i = 0; i < fb.size(); ++i) fb[i] = static_cast<std::uint8_t>(i * 7);
  auto png = encode_png(3, 2, fb);
  ASSERT_TRUE(png.ok());
  // IHDR: depth 8, colour type 6, compression 0, filter 0, no interlace.
  EXPECT_EQ(Bytes(png->begin() + 24, png->begin() + 29), (Bytes{8, 6, 0, 0, 0}));
  unsigned w = 0, h = 0;
  EXPECT_EQ(decode_png(*png, w, h), fb);
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 2u);
  auto empty = encode_png(0, 5, {});
  ASSERT_FALSE(empty.ok());
  // Only the shared prefix is checked; the reason after it is left to the encoder's own wording.
  EXPECT_EQ(error_of(empty.error()).rfind("Client error: failed to encode desktop screenshot: ", 0), 0u);
}

}  // namespace
}  // namespace corvinthal::desktop::test
