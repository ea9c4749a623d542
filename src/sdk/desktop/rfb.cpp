// The RFB handshake and the wire forms shared by capture and input.

// Single DES lives only in OpenSSL's legacy provider; the low-level block
// functions still work without it.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "sdk/desktop/rfb.hpp"

#include <openssl/crypto.h>
#include <openssl/des.h>

#include <fmt/format.h>

#include "sdk/core/encoding/utf8.hpp"

namespace corvinthal::desktop {

namespace {

// Security type numbers as they appear on the wire; `choose_security_type` and the handshake
// compare offered bytes against these two values only.
constexpr std::uint8_t kSecurityNone = 1;
constexpr std::uint8_t kSecurityVncAuth = 2;

// Writes two bytes high byte first, so 0x1234 becomes 12 34; the caller must have room for both.
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Shifts by 24, 16, 8 and 0 in turn, so 0x01020304 becomes 01 02 03 04.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Folds the bytes big-endian: {0x01, 0x00} gives 256, and an empty span gives 0. Callers here pass
// 1, 2 or 4 bytes.
std::uint32_t get_be(std::span<const std::uint8_t> b) {
  std::uint32_t v = 0;
  for (std::uint8_t byte : b) v = (v << 8) | byte;
  return v;
}

// An unsigned 16-bit decimal as the banner's numbers are read: digits with
// one optional leading "+".
Result<std::uint16_t, std::string> parse_u16(std::string_view s) {
  // Only one "+" is dropped: "+7" gives 7, while "+" alone leaves an empty string and fails below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fail(std::string("cannot parse integer from empty string"));
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail(std::string("invalid digit found in string"));
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after every digit keeps v at most 0xFFFF * 10 + 9, well inside 32 bits; "65536"
    // fails on its last digit.
    if (v > 0xFFFF) return fail(std::string("number too large to fit in target type"));
  }
  return static_cast<std::uint16_t>(v);
}

// Reads exactly n bytes (1, 2 or 4 here) and decodes them as one big-endian number; a short read
// fails through the tunnel's error.
asio::awaitable<SdkResult<std::uint32_t>> read_be(DesktopTunnel& tunnel, std::size_t n) {
  CVT_CO_TRY_ASSIGN(auto bytes, co_await tunnel.read_exact(n));
  co_return get_be(bytes);
}

// A reason longer than this is no message for a person, and a server may
// announce 4 GiB of it.
constexpr std::uint32_t kMaxReasonBytes = 64 * 1024;

// A failure reason (a length, then that many bytes): its text, or
// `fallback` when it is not UTF-8 or too long to hold.
asio::awaitable<SdkResult<std::string>> read_reason(DesktopTunnel& tunnel, std::string_view fallback) {
  CVT_CO_TRY_ASSIGN(std::uint32_t length, co_await read_be(tunnel, 4));
  // The oversized text is still consumed with `skip` so the stream stays at a message boundary,
  // and the caller gets the fallback instead.
  if (length > kMaxReasonBytes) {
    CVT_CO_TRY(co_await tunnel.skip(length));
    co_return std::string(fallback);
  }
  CVT_CO_TRY_ASSIGN(auto bytes, co_await tunnel.read_exact(length));
  std::string text(bytes.begin(), bytes.end());
  if (!utf8::is_valid(text)) co_return std::string(fallback);
  co_return text;
}

// Wraps a reason as a client error with the common negotiation prefix, used both for refused
// security types and failed results.
SdkError negotiation_failed(std::string_view reason) {
  return SdkError::client(fmt::format("VNC security negotiation failed: {}", reason));
}

asio::awaitable<SdkResult<void>> write_bytes(DesktopTunnel& tunnel, std::span<const std::uint8_t> bytes) {
  co_return co_await tunnel.write_all(bytes);
}

// Judges a SecurityResult.
asio::awaitable<SdkResult<void>> security_result(DesktopTunnel& tunnel, bool is_version_3_8) {
  // Status 0 is success. Version 3.8 follows a failure with a length-prefixed reason; earlier
  // versions send none, so status 1 reads as a plain failure and any other status is reported by
  // number.
  CVT_CO_TRY_ASSIGN(std::uint32_t status, co_await read_be(tunnel, 4));
  if (status == 0) co_return SdkResult<void>();
  std::string reason;
  if (is_version_3_8) {
    CVT_CO_TRY_ASSIGN(reason, co_await read_reason(tunnel, "authentication failed"));
  } else if (status == 1) {
    reason = "authentication failed";
  } else {
    reason = fmt::format("security handshake failed with status {}", status);
  }
  co_return fail(negotiation_failed(reason));
}

}  // namespace

// -- pixel format ---------------------------------------------------------------

SdkResult<PixelFormat> PixelFormat::parse(std::span<const std::uint8_t> b) {
  // Bytes 13 to 15 are padding and are ignored; only the exact 16-byte payload is accepted.
  if (b.size() != 16) return fail(SdkError::client("invalid VNC pixel format payload length"));
  PixelFormat f;
  f.bits_per_pixel = b[0];
  f.depth = b[1];
  f.big_endian = b[2] != 0;
  f.true_colour = b[3] != 0;
  f.red_max = static_cast<std::uint16_t>(get_be(b.subspan(4, 2)));
  f.green_max = static_cast<std::uint16_t>(get_be(b.subspan(6, 2)));
  f.blue_max = static_cast<std::uint16_t>(get_be(b.subspan(8, 2)));
  f.red_shift = b[10];
  f.green_shift = b[11];
  f.blue_shift = b[12];
  return f;
}

std::array<std::uint8_t, 16> PixelFormat::wire() const {
  // Value-initialising the array leaves the padding bytes 13 to 15 at zero.
  std::array<std::uint8_t, 16> w{};
  w[0] = bits_per_pixel;
  w[1] = depth;
  w[2] = big_endian ? 1 : 0;
  w[3] = true_colour ? 1 : 0;
  put_u16(&w[4], red_max);
  put_u16(&w[6], green_max);
  put_u16(&w[8], blue_max);
  w[10] = red_shift;
  w[11] = green_shift;
  w[12] = blue_shift;
  return w;
}

SdkResult<std::array<std::uint8_t, 4>> PixelFormat::decode_pixel(std::span<const std::uint8_t> pixel) const {
  // The span must be exactly bits_per_pixel / 8 bytes: 4 for 32 bpp, 2 for 16 bpp.
  if (pixel.size() != bits_per_pixel / 8u) return fail(SdkError::client("desktop pixel buffer has an unexpected size"));
  std::uint32_t value = 0;
  if (big_endian) {
    for (std::uint8_t b : pixel) value = (value << 8) | b;
  } else {
    // Little-endian: byte i lands at bit 8 * i, and at most four bytes are folded in.
    for (std::size_t i = 0; i < pixel.size() && i < 4; ++i) value |= std::uint32_t{pixel[i]} << (8 * i);
  }
  // A zero maximum would divide by zero in the scaling below.
  if (red_max == 0 || green_max == 0 || blue_max == 0)
    return fail(SdkError::client("invalid VNC pixel format with zero channel range"));
  auto channel = [value](std::uint8_t shift, std::uint16_t max) {
    // A shift of 32 or more gives 0 instead of an undefined shift. Scaling maps 0..max onto 0..255
    // rounding down: with max 31, 31 gives 255 and 16 gives 131.
    const std::uint32_t c = (shift < 32 ? value >> shift : 0) & max;
    return static_cast<std::uint8_t>(c * 255 / max);
  };
  return std::array<std::uint8_t, 4>{channel(red_shift, red_max), channel(green_shift, green_max),
                                     channel(blue_shift, blue_max), 255};
}

// -- version, security, authentication -----------------------------------------------

std::string format_rfb_version(std::uint16_t minor) { return fmt::format("RFB {:03}.{:03}\n", 3, minor); }

// The banner is checked as UTF-8 first so that the error messages below can quote it as text.
SdkResult<std::uint16_t> choose_rfb_minor(std::span<const std::uint8_t> banner) {
  const std::string text(banner.begin(), banner.end());
  if (auto bad = utf8::find_invalid(text))
    return fail(SdkError::client(fmt::format("invalid VNC protocol banner: {}", utf8::describe(*bad))));
  std::string_view rest = text;
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  std::vector<std::string_view> pieces;
  // Splits on every '.' and ' ', so "RFB 003.008" gives "RFB", "003", "008"; an extra separator
  // yields more than three pieces and is refused.
  for (std::size_t start = 0;;) {
    const std::size_t cut = rest.find_first_of(". ", start);
    pieces.push_back(rest.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  if (pieces.size() != 3 || pieces[0] != "RFB")
    return fail(SdkError::client(fmt::format("invalid VNC protocol banner `{}`", text)));
  auto major = parse_u16(pieces[1]);
  if (!major) return fail(SdkError::client(fmt::format("invalid VNC protocol major version: {}", major.error())));
  auto minor = parse_u16(pieces[2]);
  if (!minor) return fail(SdkError::client(fmt::format("invalid VNC protocol minor version: {}", minor.error())));
  // "RFB 003.007" gives 7, and any 3.x with x at most 6 gives 3. A minor above 7, or any major
  // other than 3, gives 8.
  if (*major == 3 && *minor <= 7) return static_cast<std::uint16_t>(*minor == 7 ? 7 : 3);
  return std::uint16_t{8};
}

std::string format_security_types(std::span<const std::uint8_t> types) {
  // Joins the type numbers as decimals separated by ", ".
  return fmt::format("{}", fmt::join(types, ", "));
}

SdkResult<std::uint8_t> choose_security_type(std::span<const std::uint8_t> offered, bool have_password) {
  auto has = [&](std::uint8_t t) { return std::find(offered.begin(), offered.end(), t) != offered.end(); };
  // Preference order: VNC Authentication when a password is at hand, then None. Offering only VNC
  // Authentication without a password gets its own message; anything else is refused with the full
  // list.
  if (have_password && has(kSecurityVncAuth)) return kSecurityVncAuth;
  if (has(kSecurityNone)) return kSecurityNone;
  if (has(kSecurityVncAuth))
    return fail(SdkError::client("VNC server requires password authentication but no password was provided"));
  return fail(SdkError::client(
      fmt::format("unsupported VNC security types advertised by server: [{}]", format_security_types(offered))));
}

SdkResult<std::array<std::uint8_t, 16>> vnc_auth_response(std::string_view password,
                                                          std::span<const std::uint8_t> challenge) {
  // The challenge must be 16 bytes, which are encrypted as two 8-byte DES blocks below.
  if (challenge.size() != 16) return fail(SdkError::client("VNC authentication challenge must be 16 bytes"));
  DES_cblock key{};
  // Only the first 8 password bytes are used; a shorter password leaves the remaining key bytes at
  // zero.
  for (std::size_t i = 0; i < 8 && i < password.size(); ++i) {
    // VNC puts each key byte in with its bits reversed.
    auto b = static_cast<std::uint8_t>(password[i]);
    std::uint8_t r = 0;
    // Bit i moves to bit 7 - i: 'a' (0x61, 01100001) becomes 0x86 (10000110).
    for (int bit = 0; bit < 8; ++bit) r |= static_cast<std::uint8_t>(((b >> bit) & 1) << (7 - bit));
    key[i] = r;
  }
  DES_key_schedule schedule;
  // The unchecked variant does no parity or weak-key checks, so any 8 bytes are taken as the key.
  DES_set_key_unchecked(&key, &schedule);
  std::array<std::uint8_t, 16> out{};
  // Each half of the challenge is encrypted on its own in ECB mode, with no chaining between them.
  for (std::size_t half = 0; half < 2; ++half) {
    DES_cblock in;
    std::memcpy(in, challenge.data() + 8 * half, 8);
    DES_cblock enc;
    DES_ecb_encrypt(&in, &enc, &schedule, DES_ENCRYPT);
    std::memcpy(out.data() + 8 * half, enc, 8);
  }
  // Key and schedule are wiped so that no password-derived bytes stay on the stack.
  OPENSSL_cleanse(&key, sizeof key);
  OPENSSL_cleanse(&schedule, sizeof schedule);
  return out;
}

Framebuffer new_framebuffer(std::uint16_t width, std::uint16_t height) {
  // Four bytes per pixel. Widening to size_t before multiplying keeps 65535 * 65535 from
  // overflowing int.
  return Framebuffer(std::size_t{width} * height * 4, 0);
}

SdkResult<void> check_framebuffer_size(std::uint16_t width, std::uint16_t height) {
  // The product is taken in 64 bits. 7680 x 4320 = 33,177,600 passes; 8192 x 4096 = 2^25 passes
  // exactly; 8193 x 4096 fails.
  if (std::uint64_t{width} * height <= kMaxFramebufferPixels) return SdkResult<void>();
  return fail(SdkError::client(fmt::format("desktop framebuffer of {}x{} pixels exceeds the supported maximum of {} pixels",
                                           width, height, kMaxFramebufferPixels)));
}

// -- handshake ---------------------------------------------------------------------

asio::awaitable<SdkResult<RfbConnection>> RfbConnection::handshake(DesktopTunnel tunnel,
                                                                   const std::optional<std::string>& password,
                                                                   bool shared) {
  // The server speaks first with a 12-byte banner of the form "RFB xxx.yyy\n".
  CVT_CO_TRY_ASSIGN(auto banner, co_await tunnel.read_exact(12));
  CVT_CO_TRY_ASSIGN(std::uint16_t minor, choose_rfb_minor(banner));
  const std::string version = format_rfb_version(minor);
  // The client answers with the version it settled on, and that minor decides the rest of the
  // handshake.
  CVT_CO_TRY(co_await write_bytes(
      tunnel, {reinterpret_cast<const std::uint8_t*>(version.data()), version.size()}));

  std::vector<std::uint8_t> offered;
  // In 3.3 the server dictates one 4-byte type, where 0 means refusal followed by a reason.
  // Versions 3.7 and later send a one-byte count and then the list.
  if (minor == 3) {
    CVT_CO_TRY_ASSIGN(std::uint32_t type, co_await read_be(tunnel, 4));
    if (type == 0) {
      CVT_CO_TRY_ASSIGN(std::string reason, co_await read_reason(tunnel, "unknown reason"));
      co_return fail(negotiation_failed(reason));
    }
    offered.push_back(static_cast<std::uint8_t>(type));
  } else {
    CVT_CO_TRY_ASSIGN(std::uint32_t count, co_await read_be(tunnel, 1));
    if (count == 0) {
      CVT_CO_TRY_ASSIGN(std::string reason, co_await read_reason(tunnel, "unknown reason"));
      co_return fail(negotiation_failed(reason));
    }
    CVT_CO_TRY_ASSIGN(offered, co_await tunnel.read_exact(count));
  }
  CVT_CO_TRY_ASSIGN(std::uint8_t chosen, choose_security_type(offered, password.has_value()));
  // The choice is written back only from 3.7 on, because in 3.3 the server has already decided.
  if (minor != 3) CVT_CO_TRY(co_await write_bytes(tunnel, std::array<std::uint8_t, 1>{chosen}));

  if (chosen == kSecurityVncAuth) {
    CVT_CO_TRY_ASSIGN(auto challenge, co_await tunnel.read_exact(16));
    CVT_CO_TRY_ASSIGN(auto response, vnc_auth_response(*password, challenge));
    // The response is wiped whether or not the write succeeded, so the result is held first and
    // checked after the wipe.
    auto sent = co_await write_bytes(tunnel, response);
    OPENSSL_cleanse(response.data(), response.size());
    CVT_CO_TRY(sent);
    CVT_CO_TRY(co_await security_result(tunnel, minor == 8));
  } else if (minor == 8) {
    CVT_CO_TRY(co_await security_result(tunnel, true));
  }

  // ClientInit: a single byte, where 1 asks the server to keep other clients connected.
  CVT_CO_TRY(co_await write_bytes(tunnel, std::array<std::uint8_t, 1>{std::uint8_t(shared ? 1 : 0)}));

  // ServerInit: width, height, the 16-byte pixel format, then a length-prefixed name, which is
  // skipped unread.
  CVT_CO_TRY_ASSIGN(std::uint32_t width, co_await read_be(tunnel, 2));
  CVT_CO_TRY_ASSIGN(std::uint32_t height, co_await read_be(tunnel, 2));
  CVT_CO_TRY_ASSIGN(auto format_bytes, co_await tunnel.read_exact(16));
  CVT_CO_TRY_ASSIGN(PixelFormat server_format, PixelFormat::parse(format_bytes));
  CVT_CO_TRY_ASSIGN(std::uint32_t name_length, co_await read_be(tunnel, 4));
  CVT_CO_TRY(co_await tunnel.skip(name_length));
  // The format is judged only after the whole ServerInit is off the wire.
  if (!server_format.true_colour)
    co_return fail(SdkError::client("desktop sessions require a true-color VNC pixel format"));
  // Both values came from 2-byte reads, so the casts to 16 bits lose nothing.
  CVT_CO_TRY(check_framebuffer_size(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)));

  // SetPixelFormat: message type 0 and three padding bytes, all left zero by the initialiser, then
  // the client's format at offset 4.
  std::array<std::uint8_t, 20> set_pixel_format{};
  const auto wire = kClientPixelFormat.wire();
  std::copy(wire.begin(), wire.end(), set_pixel_format.begin() + 4);
  CVT_CO_TRY(co_await write_bytes(tunnel, set_pixel_format));

  // SetEncodings: type 2 and one padding byte, a 16-bit count, then each encoding as 32 bits; -223
  // goes out as 0xFFFFFF21.
  std::array<std::uint8_t, 4 + 4 * kClientEncodings.size()> set_encodings{2, 0};
  put_u16(&set_encodings[2], static_cast<std::uint16_t>(kClientEncodings.size()));
  for (std::size_t i = 0; i < kClientEncodings.size(); ++i)
    put_u32(&set_encodings[4 + 4 * i], static_cast<std::uint32_t>(kClientEncodings[i]));
  CVT_CO_TRY(co_await write_bytes(tunnel, set_encodings));

  // The private constructor allocates a zeroed framebuffer of the server's size.
  co_return RfbConnection(std::move(tunnel), static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
}

// -- wire ---------------------------------------------------------------------------

asio::awaitable<SdkResult<std::vector<std::uint8_t>>> RfbConnection::read_bytes(std::size_t n) {
  co_return co_await tunnel_.read_exact(n);
}

asio::awaitable<SdkResult<void>> RfbConnection::write(std::span<const std::uint8_t> bytes) {
  co_return co_await tunnel_.write_all(bytes);
}

asio::awaitable<SdkResult<std::uint8_t>> RfbConnection::read_u8() {
  CVT_CO_TRY_ASSIGN(std::uint32_t v, co_await read_be(tunnel_, 1));
  co_return static_cast<std::uint8_t>(v);
}

asio::awaitable<SdkResult<std::uint16_t>> RfbConnection::read_u16() {
  CVT_CO_TRY_ASSIGN(std::uint32_t v, co_await read_be(tunnel_, 2));
  co_return static_cast<std::uint16_t>(v);
}

asio::awaitable<SdkResult<std::uint32_t>> RfbConnection::read_u32() { co_return co_await read_be(tunnel_, 4); }

asio::awaitable<SdkResult<void>> RfbConnection::read_security_result(bool is_version_3_8) {
  co_return co_await security_result(tunnel_, is_version_3_8);
}

asio::awaitable<SdkResult<void>> RfbConnection::send_key_event(bool down, std::uint32_t keysym) {
  // KeyEvent: type 4, the down flag, two padding bytes left at zero, then the keysym.
  std::array<std::uint8_t, 8> m{4, std::uint8_t(down ? 1 : 0), 0, 0};
  put_u32(&m[4], keysym);
  co_return co_await write(m);
}

asio::awaitable<SdkResult<void>> RfbConnection::send_pointer_event(std::uint8_t mask, std::uint16_t x,
                                                                   std::uint16_t y) {
  // PointerEvent: type 5, the button mask, then x and y as 16-bit values.
  std::array<std::uint8_t, 6> m{5, mask};
  put_u16(&m[2], x);
  put_u16(&m[4], y);
  co_return co_await write(m);
}

}  // namespace corvinthal::desktop
