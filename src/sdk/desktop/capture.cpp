// Framebuffer capture: one full-screen update request, server messages read
// under one deadline until a frame is applied, then the PNG.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "sdk/core/durations.hpp"
#include "sdk/desktop/deadline.hpp"
#include "sdk/desktop/rfb.hpp"

namespace corvinthal::desktop {

namespace {

using Clock = std::chrono::steady_clock;

enum ServerMessage : std::uint8_t { FramebufferUpdate = 0, SetColourMapEntries = 1, Bell = 2, ServerCutText = 3 };

SdkError timed_out(std::chrono::nanoseconds timeout) {
  return SdkError::client(fmt::format("timed out waiting for desktop screenshot after {:.2f}s",
                                      std::chrono::duration<double>(timeout).count()));
}

// One row of `count` pixels. Whole pixels as 32-bit words (the compiler
// turns the loop into byte shuffles): red and blue trade places, the
// fourth byte becomes an opaque alpha.
void bgrx_to_rgba(const std::uint8_t* src, std::uint8_t* dst, std::size_t count) {
  if constexpr (std::endian::native == std::endian::little) {
    for (std::size_t c = 0; c < count; ++c) {
      std::uint32_t v;
      std::memcpy(&v, src + 4 * c, 4);
      v = ((v >> 16) & 0xffu) | (v & 0xff00u) | ((v & 0xffu) << 16) | 0xff000000u;
      std::memcpy(dst + 4 * c, &v, 4);
    }
  } else {
    for (std::size_t c = 0; c < count; ++c, src += 4, dst += 4) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = 255;
    }
  }
}

}  // namespace

asio::awaitable<SdkResult<std::vector<std::uint8_t>>> RfbConnection::capture_png(std::chrono::nanoseconds timeout) {
  const Clock::time_point deadline = deadline_after(timeout);
  // A capture that stopped after the PNG was begun leaves nothing it can
  // trust.
  if (png_.started()) png_ = PngEncoder();
  bool request_needed = true;
  for (;;) {
    if (Clock::now() >= deadline) co_return fail(timed_out(timeout));
    if (request_needed) {
      std::array<std::uint8_t, 10> request{3, 0, 0, 0, 0, 0};
      request[6] = static_cast<std::uint8_t>(width_ >> 8);
      request[7] = static_cast<std::uint8_t>(width_);
      request[8] = static_cast<std::uint8_t>(height_ >> 8);
      request[9] = static_cast<std::uint8_t>(height_);
      CVT_CO_TRY(co_await write(request));
      request_needed = false;
    }
    // One whole message under the time left: when the deadline wins, the
    // read is abandoned where it waits (the tunnel keeps what it received).
    auto message = read_server_message();
    std::optional<SdkResult<MessageOutcome>> raced = co_await detail::before_deadline(std::move(message), deadline);
    if (!raced) co_return fail(timed_out(timeout));
    SdkResult<MessageOutcome> outcome = std::move(*raced);
    if (!outcome) co_return fail(std::move(outcome).error());
    if (outcome->frame_complete) break;
    request_needed = outcome->request_needed;
  }
  // Begun already when the frame's last rectangle streamed in.
  if (!png_.started()) png_.begin(width_, height_, framebuffer_);
  co_return png_.finish();
}

asio::awaitable<SdkResult<RfbConnection::MessageOutcome>> RfbConnection::read_server_message() {
  CVT_CO_TRY_ASSIGN(std::uint8_t type, co_await read_u8());
  inside_message_ = true;
  MessageOutcome outcome;
  switch (type) {
    case FramebufferUpdate: {
      CVT_CO_TRY(co_await read_bytes(1));
      CVT_CO_TRY_ASSIGN(std::uint16_t count, co_await read_u16());
      bool resized = false;
      bool raw_seen = false;
      for (std::uint16_t i = 0; i < count; ++i) {
        bool consumed = false;
        auto rect = co_await read_rectangle(i + 1 == count, resized, raw_seen, consumed);
        if (!rect) {
          // A refused last rectangle whose data was read still ends the
          // message where the next one starts.
          if (consumed && i + 1 == count) inside_message_ = false;
          co_return fail(std::move(rect).error());
        }
      }
      // A new size without its pixels: the server still owes the frame.
      if (resized && !raw_seen)
        outcome.request_needed = true;
      else
        outcome.frame_complete = true;
      break;
    }
    case SetColourMapEntries: {
      CVT_CO_TRY(co_await read_bytes(1));
      CVT_CO_TRY(co_await read_u16());
      CVT_CO_TRY_ASSIGN(std::uint16_t colours, co_await read_u16());
      CVT_CO_TRY(co_await read_bytes(std::size_t{colours} * 6));
      inside_message_ = false;
      co_return fail(SdkError::client("desktop sessions do not support color-map VNC pixel formats"));
    }
    case Bell:
      break;
    case ServerCutText: {
      CVT_CO_TRY(co_await read_bytes(3));
      CVT_CO_TRY_ASSIGN(std::uint32_t length, co_await read_u32());
      CVT_CO_TRY(co_await tunnel_.skip(length));
      break;
    }
    default:
      co_return fail(SdkError::client(fmt::format("unsupported VNC server message type {}", type)));
  }
  inside_message_ = false;
  co_return outcome;
}

asio::awaitable<SdkResult<void>> RfbConnection::read_rectangle(bool last, bool& resized, bool& raw_seen,
                                                               bool& consumed) {
  CVT_CO_TRY_ASSIGN(std::uint16_t x, co_await read_u16());
  CVT_CO_TRY_ASSIGN(std::uint16_t y, co_await read_u16());
  CVT_CO_TRY_ASSIGN(std::uint16_t w, co_await read_u16());
  CVT_CO_TRY_ASSIGN(std::uint16_t h, co_await read_u16());
  CVT_CO_TRY_ASSIGN(std::uint32_t encoding_bits, co_await read_u32());
  const auto encoding = static_cast<std::int32_t>(encoding_bits);

  if (encoding == kEncodingDesktopSize) {
    consumed = true;  // nothing follows the header
    CVT_CO_TRY(check_framebuffer_size(w, h));
    width_ = w;
    height_ = h;
    framebuffer_ = new_framebuffer(w, h);
    pointer_x_ = w == 0 ? 0 : std::min<std::uint16_t>(pointer_x_, static_cast<std::uint16_t>(w - 1));
    pointer_y_ = h == 0 ? 0 : std::min<std::uint16_t>(pointer_y_, static_cast<std::uint16_t>(h - 1));
    resized = true;
    co_return SdkResult<void>();
  }
  if (encoding != kEncodingRaw)
    co_return fail(SdkError::client(fmt::format("unsupported VNC rectangle encoding {}", encoding)));

  const std::size_t bpp = pixel_format_.bits_per_pixel / 8u;
  const unsigned right = unsigned{x} + w;
  const unsigned bottom = unsigned{y} + h;
  // Judged from the header: the pixels of a rectangle past the screen are
  // never taken in, however many the server announces. The stream is then
  // left inside the message, and the session with it.
  if (right > width_ || bottom > height_)
    co_return fail(SdkError::client("desktop raw rectangle exceeds framebuffer bounds"));
  const std::size_t stride = std::size_t{width_} * 4;
  if (w > 0 && h > 0 && pixel_format_ == kClientPixelFormat) {
    // The client's own format: B, G, R, unused, little-endian. A whole
    // screen is megabytes: the rows are decoded as they arrive, in bands
    // on the data-parallel pool, and when no rectangle of the update
    // follows, the PNG bands above them are deflated while the rest is
    // still on its way.
    if (last) png_.begin(width_, height_, framebuffer_);
    const std::size_t row_bytes = std::size_t{w} * 4;
    for (std::size_t done = 0; done < h;) {
      const std::size_t rows = std::clamp<std::size_t>(tunnel_.available() / row_bytes, 1, h - done);
      // Decoded straight from the tunnel's buffer, before the next read,
      // on this thread alone: a megabyte takes a fraction of a millisecond,
      // less than waiting for a helper of a pool that is busy deflating.
      CVT_CO_TRY_ASSIGN(auto pixels, co_await tunnel_.read_view(rows * row_bytes));
      for (std::size_t r = 0; r < rows; ++r)
        bgrx_to_rgba(pixels.data() + r * row_bytes, framebuffer_.data() + (y + done + r) * stride + std::size_t{x} * 4,
                     w);
      done += rows;
      if (last) png_.rows_final(y + done);
    }
    consumed = true;
  } else {
    CVT_CO_TRY_ASSIGN(auto pixels, co_await tunnel_.read_view(std::size_t{w} * h * bpp));
    consumed = true;
    for (std::size_t r = 0; r < h; ++r) {
      for (std::size_t c = 0; c < w; ++c) {
        const auto px = pixels.subspan((r * w + c) * bpp, bpp);
        CVT_CO_TRY_ASSIGN(auto rgba, pixel_format_.decode_pixel(px));
        std::copy(rgba.begin(), rgba.end(), framebuffer_.data() + (y + r) * stride + (x + c) * 4);
      }
    }
  }
  raw_seen = true;
  co_return SdkResult<void>();
}

}  // namespace corvinthal::desktop
