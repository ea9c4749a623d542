// A desktop session against scripted VNC servers behind the fake proxy's
// tunnel: the probe, the handshake's bytes, capture of every server message
// kind, the time limits, the broken-session rule and the input events.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/desktop_fake.hpp"
#include "sdk/core/async/within.hpp"
#include "sdk/desktop/session.hpp"
#include "sdk/sandboxes/proxy_routing.hpp"
#include "support/processes.hpp"

namespace corvinthal::desktop::test {
namespace {

using runtime::block_on;
using namespace std::chrono_literals;

// Builds ServerInit with the client's own pixel format and the four-byte name "desk". Passing
// false for true colour gives a colour-map server.
Bytes server_init(std::uint16_t w, std::uint16_t h, bool true_colour = true) {
  PixelFormat f = kClientPixelFormat;
  f.true_colour = true_colour;
  const auto wire = f.wire();
  return concat({be16(w), be16(h), Bytes(wire.begin(), wire.end()), be32(4), bytes_of("desk")});
}

// What a 3.8 server with security None sends up to ServerInit.
Bytes none_38(std::uint16_t w, std::uint16_t h) {
  // The security list holds one type, None (1). The SecurityResult is 0 for success.
  return concat({bytes_of("RFB 003.008\n"), Bytes{1, 1}, be32(0), server_init(w, h)});
}

// The client's bytes of a 3.8 handshake: version, type, ClientInit,
// SetPixelFormat, SetEncodings.
constexpr std::size_t kHandshakeBytes = 12 + 1 + 1 + 20 + 12;

Bytes raw_rect(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::uint8_t fill) {
  // The header's encoding 0 is Raw. Each pixel is four bytes in the client format (blue, green,
  // red, padding), so a 1x1 rectangle is 12 + 4 = 16 bytes.
  Bytes r = concat({be16(x), be16(y), be16(w), be16(h), be32(0)});
  for (int i = 0; i < w * h; ++i) r.insert(r.end(), {fill, std::uint8_t(fill + 1), std::uint8_t(fill + 2), 0});
  return r;
}

Bytes update(std::uint16_t rects, std::initializer_list<Bytes> bodies) {
  // Message type 0 and one padding byte, then the rectangle count. The bodies follow back to back.
  return concat({Bytes{0, 0}, be16(rects), concat(bodies)});
}

// FramebufferUpdateRequest: type 3, incremental 0, origin 0,0, then the full width and height. It
// is ten bytes, which is why each scripted wait below steps by 10.
Bytes request(std::uint16_t w, std::uint16_t h) { return concat({Bytes{3, 0, 0, 0, 0, 0}, be16(w), be16(h)}); }

class SessionTest : public ::testing::Test {
 protected:
  // The fake's script, requests and bodies are cleared so that each test's counts start from zero.
  void SetUp() override { desktop_fake().reset(); }

  ConnectParams params(std::chrono::nanoseconds timeout = 10s, std::optional<std::string> password = std::nullopt) {
    auto route = sandboxes::route_sandbox_proxy(desktop_fake().url(), "sb").value();
    auto api = ApiClient::create(ClientConfig(route.base_url)).value();
    auto proxy = sandboxes::SandboxProxyClient::from_route(std::move(api), std::move(route), std::nullopt).value();
    // The probe really opens the port; the scripted tunnel then ignores it.
    return ConnectParams{std::move(proxy), static_cast<std::uint16_t>(listener_.port()), std::move(password), true,
                         timeout};
  }

  SdkResult<DesktopSession> open(const Script& script, std::optional<std::string> password = std::nullopt) {
    // The script must be queued before connecting, because the tunnel plays it as soon as it
    // opens.
    script.queue();
    return block_on(DesktopSession::connect_with_timeout(params(10s, std::move(password))));
  }

  // What the client wrote after the handshake, once `count` messages came.
  std::vector<Message> written_after_handshake(std::size_t count) {
    // The first five writes are the handshake: version, security type, ClientInit, SetPixelFormat
    // and SetEncodings. The min keeps the slice valid if fewer have arrived.
    const std::vector<Message> all = received_at_least(5 + count);
    return std::vector<Message>(all.begin() + std::min<std::size_t>(5, all.size()), all.end());
  }

  cvt_test::LoopbackListener listener_;
};

std::string error_of(const SdkError& e) { return e.display(); }

TEST_F(SessionTest, HandshakeWritesEachMessageOnItsOwn) {
  auto s = open(Script().send(none_38(4, 3)));
  ASSERT_TRUE(s.ok()) << error_of(s.error());
  EXPECT_EQ(block_on(s->dimensions()).value(), (std::pair<std::uint16_t, std::uint16_t>{4, 3}));
  const auto format = kClientPixelFormat.wire();
  // ClientInit is the shared flag 1. SetPixelFormat is type 0 and three padding bytes before the
  // format. SetEncodings asks for two encodings, Raw (0) and DesktopSize (0xFFFFFF21, that is
  // -223).
  EXPECT_EQ(received_at_least(5), (std::vector<Message>{
                            binary(bytes_of("RFB 003.008\n")),
                            binary({1}),
                            binary({1}),
                            binary(concat({Bytes{0, 0, 0, 0}, Bytes(format.begin(), format.end())})),
                            binary({2, 0, 0, 2, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x21}),
                        }));
  // The probe: bash opening the port, through the in-sandbox API.
  EXPECT_NE(desktop_fake().body(0).find("/dev/tcp/127.0.0.1/"), std::string::npos);
}

TEST_F(SessionTest, HandshakeVariants) {
  const Bytes challenge(16, 0x5a);
  struct Case {
    const char* what;
    Bytes server;
    std::optional<std::string> password;
    std::vector<Message> first_writes;  // checked as a prefix
    std::string error;                 // empty: connects
  } cases[] = {
      {"3.7 None offered beside auth, no password", concat({bytes_of("RFB 003.007\n"), Bytes{2, 2, 1}, server_init(1, 1)}),
       std::nullopt, {binary(bytes_of("RFB 003.007\n")), binary({1}), binary({1})}, ""},
      {"3.3 server picks None: no type byte, no result", concat({bytes_of("RFB 003.005\n"), be32(1), server_init(1, 1)}),
       std::nullopt, {binary(bytes_of("RFB 003.003\n")), binary({1})}, ""},
      {"3.7 auth with a password", concat({bytes_of("RFB 003.007\n"), Bytes{2, 2, 1}, challenge, be32(0), server_init(1, 1)}),
       "pw", {binary(bytes_of("RFB 003.007\n")), binary({2}), binary(concat({[&] {
         auto r = *vnc_auth_response("pw", challenge);
         return Bytes(r.begin(), r.end());
       }()})), binary({1})}, ""},
      {"3.7 auth refused", concat({bytes_of("RFB 003.007\n"), Bytes{1, 2}, challenge, be32(1)}), "pw", {},
       "VNC security negotiation failed: authentication failed"},
      {"3.7 odd status", concat({bytes_of("RFB 003.007\n"), Bytes{1, 2}, challenge, be32(7)}), "pw", {},
       "VNC security negotiation failed: security handshake failed with status 7"},
      {"3.8 result with reason", concat({bytes_of("RFB 003.008\n"), Bytes{1, 1}, be32(1), be32(7), bytes_of("go away")}),
       std::nullopt, {}, "VNC security negotiation failed: go away"},
      {"3.8 result with a bad reason", concat({bytes_of("RFB 003.008\n"), Bytes{1, 1}, be32(1), be32(1), Bytes{0xff}}),
       std::nullopt, {}, "VNC security negotiation failed: authentication failed"},
      {"refusal with a bad reason", concat({bytes_of("RFB 003.008\n"), Bytes{0}, be32(1), Bytes{0xff}}), std::nullopt,
       {}, "VNC security negotiation failed: unknown reason"},
      // Skipped as it streams, not held: a server may announce 4 GiB.
      {"refusal with an overlong reason",
       concat({bytes_of("RFB 003.008\n"), Bytes{0}, be32(64 * 1024 + 1), Bytes(64 * 1024 + 1, 'x')}), std::nullopt, {},
       "VNC security negotiation failed: unknown reason"},
      {"only auth, no password", concat({bytes_of("RFB 003.008\n"), Bytes{1, 2}}), std::nullopt,
       {binary(bytes_of("RFB 003.008\n"))}, "VNC server requires password authentication but no password was provided"},
      {"colour-map server", concat({bytes_of("RFB 003.008\n"), Bytes{1, 1}, be32(0), server_init(1, 1, false)}),
       std::nullopt, {}, "desktop sessions require a true-color VNC pixel format"},
  };
  for (const auto& c : cases) {
    desktop_fake().reset();
    auto s = open(Script().send(c.server), c.password);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.what << ": " << error_of(s.error());
    } else {
      ASSERT_FALSE(s.ok()) << c.what;
      EXPECT_EQ(error_of(s.error()), "Client error: " + c.error) << c.what;
    }
    if (!c.first_writes.empty()) {
      auto got = received_at_least(c.first_writes.size());
      // After a successful connection, more writes follow the listed ones, so only the prefix is
      // compared. A failed connection is trimmed only when it wrote more than listed, so fewer
      // writes still fail the comparison.
      if (c.error.empty() || got.size() > c.first_writes.size()) got.resize(std::min(got.size(), c.first_writes.size()));
      EXPECT_EQ(got, c.first_writes) << c.what;
    }
  }
}

TEST_F(SessionTest, ConnectTimesOutWhileTheProbeFails) {
  // Taking the port of a listener that is then shut down and closed leaves nothing listening, so
  // every probe fails.
  cvt_test::LoopbackListener closed;
  const std::uint16_t port = static_cast<std::uint16_t>(closed.port());
  closed.shut_down();
  ::close(closed.fd());
  auto p = params(600ms);
  p.port = port;
  auto s = block_on(DesktopSession::connect_with_timeout(std::move(p)));
  ASSERT_FALSE(s.ok());
  // The probe is retried until the limit. The limit is shown in seconds with two decimals, so 600
  // ms reads 0.60s.
  EXPECT_EQ(error_of(s.error()), "Client error: timed out while connecting desktop session after 0.60s");
  EXPECT_GE(desktop_fake().request_count(), 2);  // probed again after a failure

  // A refused tunnel after a good probe fails at once.
  desktop_fake().script(R"({"path": "/api/v1/tunnels/tcp", "status": 403})");
  // With a 10 s limit, this must fail from the 403 itself and not from a timeout, showing that a
  // refused tunnel is not retried.
  auto refused = block_on(DesktopSession::connect_with_timeout(params(10s)));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_of(refused.error()), "Client error: desktop tunnel websocket handshake failed with HTTP 403 Forbidden");
}

TEST_F(SessionTest, CaptureSkipsBellAndCutTextAndFollowsDesktopSize) {
  // Each wait for ten more bytes is one more update request. The Bell (one byte) and the
  // ServerCutText (type, three padding bytes, length 3, "cut") come before the first update and
  // must be read past.
  auto s = open(Script()
                    .send(none_38(2, 1))
                    .await_bytes(kHandshakeBytes + 10)
                    // Bell, ServerCutText, then one update: a red-ish pixel and a grey one.
                    .send(concat({Bytes{2}, Bytes{3, 0, 0, 0}, be32(3), bytes_of("cut"),
                                  update(2, {raw_rect(0, 0, 1, 1, 0x10), raw_rect(1, 0, 1, 1, 0x40)})}))
                    .await_bytes(kHandshakeBytes + 20)
                    // A new size without pixels: the client asks again.
                    .send(update(1, {concat({be16(0), be16(0), be16(3), be16(2), be32(0xFFFFFF21)})}))
                    .await_bytes(kHandshakeBytes + 30)
                    .send(update(1, {raw_rect(2, 1, 1, 1, 0x70)})));
  ASSERT_TRUE(s.ok());
  auto first = block_on(s->screenshot_png(5s));
  ASSERT_TRUE(first.ok()) << error_of(first.error());
  unsigned w = 0, h = 0;
  const Bytes pixels = decode_png(*first, w, h);
  EXPECT_EQ(w, 2u);
  EXPECT_EQ(h, 1u);
  // Wire bytes B, G, R: 10 11 12 -> R 12, G 11, B 10.
  EXPECT_EQ(pixels, (Bytes{0x12, 0x11, 0x10, 255, 0x42, 0x41, 0x40, 255}));

  // The second screenshot meets the DesktopSize rectangle first, resizes to 3x2, and sends a
  // further request before the pixel at 2,1 arrives.
  auto second = block_on(s->screenshot_png(5s));
  ASSERT_TRUE(second.ok()) << error_of(second.error());
  EXPECT_EQ(block_on(s->dimensions()).value(), (std::pair<std::uint16_t, std::uint16_t>{3, 2}));
  // Every request is non-incremental and covers the whole screen at its current size, so the third
  // one is 3x2.
  EXPECT_EQ(written_after_handshake(3), (std::vector<Message>{binary(request(2, 1)), binary(request(2, 1)),
                                                              binary(request(3, 2))}));
}

TEST_F(SessionTest, UnreadableMessagesAndBounds) {
  struct Case {
    const char* what;
    Bytes answer;
    std::string error;
    bool breaks;  // the stream is left inside the message
  } cases[] = {
      {"colour map", concat({Bytes{1, 0}, be16(0), be16(1), Bytes(6, 0)}),
       "desktop sessions do not support color-map VNC pixel formats", false},
      {"CopyRect", update(1, {concat({be16(0), be16(0), be16(1), be16(1), be32(1)})}),
       "unsupported VNC rectangle encoding 1", true},
      // Refused from its header: its pixels are never read.
      {"outside the screen", update(1, {raw_rect(1, 0, 2, 1, 0)}), "desktop raw rectangle exceeds framebuffer bounds",
       true},
      {"unknown message", Bytes{9}, "unsupported VNC server message type 9", true},
  };
  for (const auto& c : cases) {
    desktop_fake().reset();
    // After the failing answer, a good one for the next request.
    auto s = open(Script()
                      .send(none_38(2, 2))
                      .await_bytes(kHandshakeBytes + 10)
                      .send(c.answer)
                      .await_bytes(kHandshakeBytes + 20)
                      .send(update(0, {})));
    ASSERT_TRUE(s.ok()) << c.what;
    auto failed = block_on(s->screenshot_png(5s));
    ASSERT_FALSE(failed.ok()) << c.what;
    EXPECT_EQ(error_of(failed.error()), "Client error: " + c.error) << c.what;
    auto next = block_on(s->screenshot_png(5s));
    // Once the stream is out of step, every later call is refused, including input. Closing still
    // succeeds.
    if (c.breaks) {
      ASSERT_FALSE(next.ok()) << c.what;
      EXPECT_NE(error_of(next.error()).find("desktop session is unusable"), std::string::npos) << c.what;
      EXPECT_FALSE(block_on(s->move_mouse(0, 0)).ok());
      EXPECT_TRUE(block_on(s->close()).ok()) << c.what;
    } else {
      EXPECT_TRUE(next.ok()) << c.what << ": " << error_of(next.error());
    }
  }
}

TEST_F(SessionTest, TimeoutsBetweenAndInsideMessages) {
  // Silent for the first request; the update for the second arrives late
  // but whole, so the session is still good.
  auto s = open(Script()
                    .send(none_38(1, 1))
                    .await_bytes(kHandshakeBytes + 20)
                    .send(update(1, {raw_rect(0, 0, 1, 1, 1)}))
                    .await_bytes(kHandshakeBytes + 30)
                    // Half an update, then nothing.
                    .send(concat({Bytes{0, 0}, be16(1), be16(0)})));
  ASSERT_TRUE(s.ok());
  auto silent = block_on(s->screenshot_png(500ms));
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(error_of(silent.error()), "Client error: timed out waiting for desktop screenshot after 0.50s");
  EXPECT_TRUE(block_on(s->screenshot_png(5s)).ok());
  // This update stops after its count and the x field. The timeout lands inside the message, so
  // the following call reports the session unusable.
  auto stalled = block_on(s->screenshot_png(300ms));
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(error_of(stalled.error()), "Client error: timed out waiting for desktop screenshot after 0.30s");
  auto after = block_on(s->screenshot_png(5s));
  ASSERT_FALSE(after.ok());
  EXPECT_NE(error_of(after.error()).find("desktop session is unusable"), std::string::npos);
}

TEST_F(SessionTest, InputEventsOnTheWire) {
  auto s = open(Script().send(none_38(1920, 1080)));
  ASSERT_TRUE(s.ok());
  auto ptr = [](std::uint8_t mask, std::uint16_t x, std::uint16_t y) {
    return binary(concat({Bytes{5, mask}, be16(x), be16(y)}));
  };
  auto key = [](bool down, std::uint32_t keysym) { return binary(concat({Bytes{4, std::uint8_t(down), 0, 0}, be32(keysym)})); };
  // Coordinates must be below the width and height, so 1919,1079 passes and 1920 or 1080 is
  // refused without writing anything.
  ASSERT_TRUE(block_on(s->move_mouse(1919, 1079)).ok());
  EXPECT_EQ(error_of(block_on(s->move_mouse(1920, 0)).error()),
            "Client error: mouse x coordinate 1920 is outside desktop width 1920");
  EXPECT_EQ(error_of(block_on(s->move_mouse(0, 1080)).error()),
            "Client error: mouse y coordinate 1080 is outside desktop height 1080");
  EXPECT_EQ(error_of(block_on(s->click("left", 5, std::nullopt)).error()),
            "Client error: desktop pointer actions require both x and y when specifying coordinates");
  // A click with coordinates moves first (mask 0), then presses and releases. Calls without
  // coordinates act at the last position, and a held button stays in the mask through a move or a
  // scroll.
  ASSERT_TRUE(block_on(s->click("right", 10, 20)).ok());
  ASSERT_TRUE(block_on(s->mouse_press("LEFT", std::nullopt, std::nullopt)).ok());
  ASSERT_TRUE(block_on(s->move_mouse(50, 60)).ok());  // a drag
  // scroll(-2) is two press and release pairs of mask bit 16 while left is held, giving 17 then 1,
  // twice.
  ASSERT_TRUE(block_on(s->scroll(-2, std::nullopt, std::nullopt)).ok());
  ASSERT_TRUE(block_on(s->mouse_release("left", std::nullopt, std::nullopt)).ok());
  // The move is written before the button name is refused, which leaves a lone move to 7,8 in the
  // expected output.
  EXPECT_FALSE(block_on(s->mouse_press("side", 7, 8)).ok());  // moved, then refused
  ASSERT_TRUE(block_on(s->double_click("middle", std::nullopt, std::nullopt, 0ms)).ok());
  // Keys are checked before any is sent, so a bad key in `press` writes nothing. `press` sends
  // key-downs in order and key-ups in reverse.
  EXPECT_EQ(error_of(block_on(s->press({"ctrl", "bogus"})).error()), "Client error: unsupported desktop key `bogus`");
  EXPECT_EQ(error_of(block_on(s->press({})).error()), "Client error: desktop press requires at least one key");
  ASSERT_TRUE(block_on(s->press({"ctrl", "shift", "n"})).ok());
  ASSERT_TRUE(block_on(s->key_down(" Enter ")).ok());
  ASSERT_TRUE(block_on(s->key_up("F12")).ok());
  // Typing sends each character as a down and an up, and stops at the first bad one. So 'a',
  // Return and 'b' are written, but 'c' is not.
  EXPECT_EQ(error_of(block_on(s->type_text("a\nb\x1b" "c")).error()),
            "Client error: unsupported control character U+001B for desktop typing");
  ASSERT_TRUE(block_on(s->scroll(0, 3, 4)).ok());

  const std::vector<Message> expected{
      ptr(0, 1919, 1079),
      ptr(0, 10, 20), ptr(4, 10, 20), ptr(0, 10, 20),
      ptr(1, 10, 20), ptr(1, 50, 60),
      ptr(17, 50, 60), ptr(1, 50, 60), ptr(17, 50, 60), ptr(1, 50, 60),
      ptr(0, 50, 60),
      ptr(0, 7, 8),
      ptr(2, 7, 8), ptr(0, 7, 8), ptr(2, 7, 8), ptr(0, 7, 8),
      key(true, 0xFFE3), key(true, 0xFFE1), key(true, 'n'), key(false, 'n'), key(false, 0xFFE1), key(false, 0xFFE3),
      key(true, 0xFF0D), key(false, 0xFFC9),
      key(true, 'a'), key(false, 'a'), key(true, 0xFF0D), key(false, 0xFF0D), key(true, 'b'), key(false, 'b'),
      ptr(0, 3, 4),
  };
  EXPECT_EQ(written_after_handshake(expected.size()), expected);
}

TEST_F(SessionTest, DoubleClickPausesForADelayTooLongForTheClock) {
  // Delays whose nanoseconds overflow the clock: the pause lasts (as far as
  // anyone can wait), where an overflowed deadline would lie in the past.
  const auto ptr = [](std::uint8_t mask) { return binary(concat({Bytes{5, mask}, be16(1), be16(2)})); };
  // 9,300,000,000,000 ms is 9.3e18 ns, past the largest signed 64-bit count (about 9.22e18), and
  // the maximum millisecond count is further still.
  for (const auto delay : {std::chrono::milliseconds(9'300'000'000'000), std::chrono::milliseconds::max()}) {
    auto s = open(Script().send(none_38(8, 8)));
    ASSERT_TRUE(s.ok());
    // `within` gives no value if the call has not finished after one second. This shows the double
    // click is still paused after writing only its first click.
    const auto done = block_on(within(1s, s->double_click("left", 1, 2, delay)));
    EXPECT_FALSE(done.has_value()) << "no pause for " << delay.count() << " ms";
    const std::vector<Message> first_click{ptr(0), ptr(1), ptr(0)};
    EXPECT_EQ(written_after_handshake(first_click.size()), first_click) << delay.count() << " ms";
  }
}

}  // namespace
}  // namespace corvinthal::desktop::test
