#pragma once
// The client side of the RFB protocol (versions 3.3, 3.7 and 3.8) as the
// desktop uses it: the handshake with the security types None and VNC
// Authentication, one fixed 32-bit true-colour pixel format, the Raw and
// DesktopSize encodings, framebuffer capture and the input events. Every
// integer on the wire is big-endian; each client message is built whole and
// written as one tunnel message.
//
// An RfbConnection is used by one task at a time, on its tunnel's executor
// (the session's mutex sees to both).

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/error.hpp"
#include "sdk/desktop/png.hpp"
#include "sdk/desktop/tunnel.hpp"

namespace corvinthal::desktop {

struct PixelFormat {
  std::uint8_t bits_per_pixel = 0;
  std::uint8_t depth = 0;
  bool big_endian = false;
  bool true_colour = false;
  std::uint16_t red_max = 0;
  std::uint16_t green_max = 0;
  std::uint16_t blue_max = 0;
  std::uint8_t red_shift = 0;
  std::uint8_t green_shift = 0;
  std::uint8_t blue_shift = 0;

  // The 16-byte wire form; any other length is refused.
  static SdkResult<PixelFormat> parse(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 16> wire() const;
  // One pixel of bits_per_pixel / 8 bytes as red, green, blue, alpha 255.
  SdkResult<std::array<std::uint8_t, 4>> decode_pixel(std::span<const std::uint8_t> pixel) const;

  bool operator==(const PixelFormat&) const = default;
};

// The only format the client asks for: 32 bits, depth 24, little-endian,
// red at bit 16, green at 8, blue at 0.
inline constexpr PixelFormat kClientPixelFormat{32, 24, false, true, 255, 255, 255, 16, 8, 0};
// Raw, then DesktopSize.
inline constexpr std::array<std::int32_t, 2> kClientEncodings{0, -223};

inline constexpr std::int32_t kEncodingRaw = 0;
inline constexpr std::int32_t kEncodingDesktopSize = -223;

// "RFB 003.00M\n" for major 3 and the chosen minor.
std::string format_rfb_version(std::uint16_t minor);
// The minor the client answers a server banner with, or the handshake's
// error for a banner that is not "RFB" and two numbers.
SdkResult<std::uint16_t> choose_rfb_minor(std::span<const std::uint8_t> banner);
// The 16-byte response of VNC Authentication: the challenge's two halves
// encrypted with single DES under the password's first 8 bytes, each
// byte's bits reversed.
SdkResult<std::array<std::uint8_t, 16>> vnc_auth_response(std::string_view password,
                                                          std::span<const std::uint8_t> challenge);
// "5, 16": the offered security types as decimal numbers.
std::string format_security_types(std::span<const std::uint8_t> types);
// The security type to use (1 None, 2 VNC Authentication) or the refusal.
SdkResult<std::uint8_t> choose_security_type(std::span<const std::uint8_t> offered, bool have_password);

// RGBA pixels, rows top to bottom; zero (transparent black) until written.
using Framebuffer = std::vector<std::uint8_t>;
Framebuffer new_framebuffer(std::uint16_t width, std::uint16_t height);

// The largest screen the client takes, in pixels. The size comes from the
// server, and 65535 x 65535 would be 17 GB of framebuffer before the PNG
// encoder's own copies; 2^25 pixels (128 MiB of RGBA) holds an 8K UHD
// screen (7680 x 4320) or three 4K screens side by side, more than any
// desktop a sandbox runs.
inline constexpr std::uint64_t kMaxFramebufferPixels = std::uint64_t{1} << 25;
// Refuses a screen size over kMaxFramebufferPixels.
SdkResult<void> check_framebuffer_size(std::uint16_t width, std::uint16_t height);

// An RGBA image as PNG: depth 8, colour type 6, no interlace, deflate level
// 6, the filter of each row chosen adaptively.
SdkResult<std::vector<std::uint8_t>> encode_png(std::uint16_t width, std::uint16_t height,
                                                const Framebuffer& rgba);

class RfbConnection {
 public:
  // The whole handshake on a freshly connected tunnel. The password is
  // used for VNC Authentication only and is not kept.
  static asio::awaitable<SdkResult<RfbConnection>> handshake(DesktopTunnel tunnel,
                                                             const std::optional<std::string>& password,
                                                             bool shared);

  RfbConnection(RfbConnection&&) noexcept = default;
  RfbConnection& operator=(RfbConnection&&) noexcept = default;

  DesktopTunnel& tunnel() noexcept { return tunnel_; }
  std::uint16_t width() const noexcept { return width_; }
  std::uint16_t height() const noexcept { return height_; }
  std::uint16_t pointer_x() const noexcept { return pointer_x_; }
  std::uint16_t pointer_y() const noexcept { return pointer_y_; }
  std::uint8_t button_mask() const noexcept { return button_mask_; }
  const Framebuffer& framebuffer() const noexcept { return framebuffer_; }
  // True while a server message has been read in part: a capture that
  // stopped there left the stream where no message starts.
  bool inside_message() const noexcept { return inside_message_; }

  // -- wire -----------------------------------------------------------------
  asio::awaitable<SdkResult<std::uint8_t>> read_u8();
  asio::awaitable<SdkResult<std::uint16_t>> read_u16();
  asio::awaitable<SdkResult<std::uint32_t>> read_u32();
  asio::awaitable<SdkResult<void>> send_key_event(bool down, std::uint32_t keysym);
  asio::awaitable<SdkResult<void>> send_pointer_event(std::uint8_t mask, std::uint16_t x, std::uint16_t y);

  // -- capture ----------------------------------------------------------------
  // Asks for the whole screen and reads server messages until one
  // framebuffer update is applied, all within `timeout`; returns the PNG.
  asio::awaitable<SdkResult<std::vector<std::uint8_t>>> capture_png(std::chrono::nanoseconds timeout);

  // -- pointer --------------------------------------------------------------
  asio::awaitable<SdkResult<void>> move_pointer(std::uint16_t x, std::uint16_t y);
  asio::awaitable<SdkResult<void>> move_if_given(std::optional<std::uint16_t> x, std::optional<std::uint16_t> y);
  asio::awaitable<SdkResult<void>> press_button(std::string_view button, std::optional<std::uint16_t> x,
                                                std::optional<std::uint16_t> y);
  asio::awaitable<SdkResult<void>> release_button(std::string_view button, std::optional<std::uint16_t> x,
                                                  std::optional<std::uint16_t> y);
  asio::awaitable<SdkResult<void>> click(std::string_view button, std::optional<std::uint16_t> x,
                                         std::optional<std::uint16_t> y);
  // Wheel steps: up for positive counts, down for negative.
  asio::awaitable<SdkResult<void>> scroll(std::int32_t steps, std::optional<std::uint16_t> x,
                                          std::optional<std::uint16_t> y);

  // -- keyboard -------------------------------------------------------------
  asio::awaitable<SdkResult<void>> key_event(std::string_view key, bool down);
  // A chord: every key down in order, the last one up first, the others up
  // in reverse order. Nothing is written when a name does not resolve.
  asio::awaitable<SdkResult<void>> press(const std::vector<std::string>& keys);
  asio::awaitable<SdkResult<void>> type_text(std::string_view text);

 private:
  RfbConnection(DesktopTunnel tunnel, std::uint16_t width, std::uint16_t height)
      : tunnel_(std::move(tunnel)), width_(width), height_(height), framebuffer_(new_framebuffer(width, height)) {}

  asio::awaitable<SdkResult<std::vector<std::uint8_t>>> read_bytes(std::size_t n);
  asio::awaitable<SdkResult<void>> write(std::span<const std::uint8_t> bytes);
  asio::awaitable<SdkResult<void>> read_security_result(bool is_version_3_8);
  asio::awaitable<SdkResult<void>> change_button(std::string_view button, std::optional<std::uint16_t> x,
                                                 std::optional<std::uint16_t> y, bool down);
  // The capture's read loop: returns once a frame is complete.
  asio::awaitable<SdkResult<void>> read_until_frame();
  // One server message; true when it completed a frame, and whether a new
  // request is owed.
  struct MessageOutcome {
    bool frame_complete = false;
    bool request_needed = false;
  };
  asio::awaitable<SdkResult<MessageOutcome>> read_server_message();
  // `consumed` is set once the rectangle's data is off the wire. `last`:
  // no rectangle of the update follows, so the rows it writes are final.
  asio::awaitable<SdkResult<void>> read_rectangle(bool last, bool& resized, bool& raw_seen, bool& consumed);

  DesktopTunnel tunnel_;
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  PixelFormat pixel_format_ = kClientPixelFormat;
  Framebuffer framebuffer_;
  // Kept from one screenshot to the next: it reuses what has not changed.
  PngEncoder png_;
  std::uint16_t pointer_x_ = 0;
  std::uint16_t pointer_y_ = 0;
  std::uint8_t button_mask_ = 0;
  bool inside_message_ = false;
};

// -- input names ---------------------------------------------------------------

// The mask bit of "left", "middle" or "right" (ASCII case ignored).
SdkResult<std::uint8_t> parse_mouse_button(std::string_view name);
// The X11 keysym of one character (a Unicode code point).
SdkResult<std::uint32_t> char_to_keysym(char32_t c);
// A key name: one character, a name of the key table, or F1 to F12.
SdkResult<std::uint32_t> key_name_to_keysym(std::string_view name);

}  // namespace corvinthal::desktop
