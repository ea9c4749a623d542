// A hostile VNC server behind the fake proxy's bridge: sizes and lengths
// that ask the client for gigabytes. Each is refused from its header, or
// streamed through without being held.

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/desktop_fake.hpp"
#include "sdk/desktop/deadline.hpp"
#include "sdk/desktop/session.hpp"
#include "sdk/sandboxes/proxy_routing.hpp"
#include "support/processes.hpp"

namespace corvinthal::desktop::test {
namespace {

using runtime::block_on;
using namespace std::chrono_literals;

// Bytes beyond this between before and after a step mean the client held
// on to what it was told to skip.
constexpr std::size_t kHeldLimit = std::size_t{32} << 20;

// Heap in use: the main arena's blocks and every mapped block (all large
// buffers are mapped).
std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// What the server sends after the client's first update request: `head`,
// then `filler` zero bytes (kEndless: until the client goes away), then
// `tail`.
constexpr std::uint64_t kEndless = ~std::uint64_t{0};
struct Hostile {
  Bytes init_tail;  // ServerInit after width and height: 0x0 unless set
  Bytes head;
  std::uint64_t filler = 0;
  Bytes tail;
};

// A VNC server on a loopback port: 3.8 with security None, then the
// script. The fake proxy bridges the tunnel to it; the probe's own
// connection (closed before the banner is answered) is skipped.
class FakeVncServer {
 public:
  FakeVncServer(std::uint16_t w, std::uint16_t h, Hostile script) : w_(w), h_(h), script_(std::move(script)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeVncServer() {
    listener_.shut_down();
    if (int fd = conn_.exchange(-1); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(listener_.port()); }

 private:
  static bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }
  static bool send_all(int fd, const Bytes& b) { return send_all(fd, b.data(), b.size()); }
  static bool recv_exact(int fd, std::size_t n) {
    std::uint8_t buf[64];
    while (n > 0) {
      const ssize_t k = ::recv(fd, buf, std::min(n, sizeof buf), 0);
      if (k <= 0) return false;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }

  void serve() {
    for (;;) {
      const int fd = ::accept(listener_.fd(), nullptr, nullptr);
      if (fd < 0) return;
      conn_ = fd;
      play(fd);
      if (int mine = conn_.exchange(-1); mine >= 0) ::close(mine);
    }
  }

  void play(int fd) {
    if (!send_all(fd, bytes_of("RFB 003.008\n")) || !recv_exact(fd, 12)) return;  // the probe goes here
    if (!send_all(fd, Bytes{1, 1}) || !recv_exact(fd, 1) || !send_all(fd, be32(0)) || !recv_exact(fd, 1)) return;
    PixelFormat f = kClientPixelFormat;
    const auto wire = f.wire();
    Bytes init = concat({be16(w_), be16(h_), Bytes(wire.begin(), wire.end())});
    init = concat({init, script_.init_tail.empty() ? be32(0) : script_.init_tail});
    if (!send_all(fd, init)) return;
    std::uint64_t left = script_.init_tail.empty() ? 0 : script_.filler;
    const Bytes zeros(1 << 20, 0);
    auto fill = [&] {
      while (left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        if (!send_all(fd, zeros.data(), n)) return false;
        if (left != kEndless) left -= n;
      }
      return true;
    };
    if (!fill()) return;
    // SetPixelFormat, SetEncodings, the first update request.
    if (!recv_exact(fd, 20 + 12 + 10)) return;
    left = script_.init_tail.empty() ? script_.filler : 0;
    if (!send_all(fd, script_.head) || !fill() || !send_all(fd, script_.tail)) return;
    std::uint8_t sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }

  cvt_test::LoopbackListener listener_;
  std::uint16_t w_, h_;
  Hostile script_;
  std::atomic<int> conn_{-1};
  std::thread thread_;
};

ConnectParams params_for(std::uint16_t port) {
  auto route = sandboxes::route_sandbox_proxy(desktop_fake().url(), "sb").value();
  auto api = ApiClient::create(ClientConfig(route.base_url)).value();
  auto proxy = sandboxes::SandboxProxyClient::from_route(std::move(api), std::move(route), std::nullopt).value();
  return ConnectParams{std::move(proxy), port, std::nullopt, true, 30s};
}

Bytes rect_header(std::uint16_t w, std::uint16_t h, std::int32_t encoding) {
  return concat({Bytes{0, 0}, be16(1), be16(0), be16(0), be16(w), be16(h), be32(static_cast<std::uint32_t>(encoding))});
}

const Bytes kEmptyUpdate{0, 0, 0, 0};

TEST(DesktopHostileServer, RefusesWhatWouldTakeTheMemory) {
  constexpr std::uint64_t kStreamed = std::uint64_t{128} << 20;
  const std::string too_big_prefix = "Client error: desktop framebuffer of ";
  struct Case {
    const char* what;
    std::uint16_t w, h;
    Hostile server;
    std::string error;  // empty: the screenshot succeeds
  } cases[] = {
      {"screen of 65535x65535 in ServerInit", 65535, 65535, {}, too_big_prefix + "65535x65535 pixels exceeds the "
                                                                "supported maximum of 33554432 pixels"},
      {"DesktopSize of 65535x65535", 2, 2, {{}, rect_header(65535, 65535, -223), 0, {}},
       too_big_prefix + "65535x65535 pixels exceeds the supported maximum of 33554432 pixels"},
      {"DesktopSize of 16384x16384", 2, 2, {{}, rect_header(16384, 16384, -223), 0, kEmptyUpdate},
       too_big_prefix + "16384x16384 pixels exceeds the supported maximum of 33554432 pixels"},
      {"endless Raw rectangle past the screen", 2, 2, {{}, rect_header(65535, 65535, 0), kEndless, {}},
       "Client error: desktop raw rectangle exceeds framebuffer bounds"},
      {"long cut text", 2, 2, {{}, concat({Bytes{3, 0, 0, 0}, be32(kStreamed)}), kStreamed, kEmptyUpdate}, ""},
      {"long desktop name", 2, 2, {be32(kStreamed), {}, kStreamed, kEmptyUpdate}, ""},
  };
  for (const auto& c : cases) {
    desktop_fake().reset();
    FakeVncServer server(c.w, c.h, c.server);
    const std::size_t before = heap_in_use();
    auto session = block_on(DesktopSession::connect_with_timeout(params_for(server.port())));
    SdkResult<std::vector<std::uint8_t>> shot = session ? block_on(session->screenshot_png(30s))
                                                        : SdkResult<std::vector<std::uint8_t>>(fail(session.error()));
    // Measured with the session still alive: what it keeps is counted.
    const std::size_t held = heap_in_use() - std::min(before, heap_in_use());
    if (c.error.empty()) {
      EXPECT_TRUE(shot.ok()) << c.what << ": " << shot.error().display();
    } else if (shot.ok()) {
      ADD_FAILURE() << c.what << ": succeeded";
    } else {
      EXPECT_EQ(shot.error().display(), c.error) << c.what;
    }
    EXPECT_LT(held, kHeldLimit) << c.what;
  }
}

// The race behind every desktop time limit: an allocation that fails is
// reported as itself, at once, not as the deadline passing later.
TEST(DesktopDeadline, AFailedAllocationIsItsOwnError) {
  auto throws = []() -> asio::awaitable<SdkResult<int>> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::bad_alloc();
  };
  auto answers = []() -> asio::awaitable<SdkResult<int>> { co_return 7; };
  auto never = []() -> asio::awaitable<SdkResult<int>> {
    asio::steady_timer forever(co_await asio::this_coro::executor, detail::DeadlineClock::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return 0;
  };
  auto oom = block_on(detail::before_deadline(throws(), deadline_after(10s)));
  ASSERT_TRUE(oom.has_value());
  ASSERT_FALSE(oom->ok());
  EXPECT_EQ(oom->error().display(), "Client error: out of memory in the desktop session");
  auto value = block_on(detail::before_deadline(answers(), deadline_after(1h)));
  ASSERT_TRUE(value.has_value() && value->ok());
  EXPECT_EQ(**value, 7);
  EXPECT_FALSE(block_on(detail::before_deadline(never(), deadline_after(1ms))).has_value());
}

}  // namespace
}  // namespace corvinthal::desktop::test
