// The desktop tunnel against the fake proxy's tunnel endpoint: URL and
// upgrade headers, the byte stream over messages, control messages, limits
// and the error categories.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/desktop_fake.hpp"
#include "sdk/core/encoding/digest.hpp"
#include "sdk/desktop/guarded_stream.hpp"
#include "support/processes.hpp"

namespace corvinthal::desktop::test {
namespace {

using runtime::block_on;

// Builds a client for the given base and adds an API key only when one is passed; the tests expect
// creation to succeed.
ApiClient client_on(const std::string& base, std::optional<std::string> key = std::nullopt) {
  ClientConfig config(base);
  if (key) config = std::move(config).with_api_key(*key);
  return ApiClient::create(std::move(config)).value();
}

// Every upgrade goes through a base that has a path prefix. The upgrade test shows the prefix is
// dropped, since the fake sees only /api/v1/tunnels/tcp. By default the host override is
// "sb.local" and the remote port is 5901.
SdkResult<DesktopTunnel> connect(std::optional<std::string> host_override = "sb.local",
                                 std::optional<std::string> sandbox_id = std::nullopt,
                                 std::optional<std::string> key = std::nullopt) {
  return block_on(DesktopTunnel::connect(client_on(desktop_fake().url() + "/some/prefix/", key),
                                         std::move(host_override), std::move(sandbox_id), 5901));
}

std::string message(const SdkError& e) { return e.display(); }

class TunnelTest : public ::testing::Test {
 protected:
  // Clears the fake's queued scripts and recorded request before each test, so header and count
  // checks see only that test's upgrade.
  void SetUp() override { desktop_fake().reset(); }
};

// Each row shows one rule. The scheme maps to ws or wss, and the default port comes from the
// scheme. An explicit default port (443 or 80) is left out of the URL and the Host header. The
// base's path and query are dropped while its fragment is kept. IPv6 brackets stay in the URL and
// the Host header.
TEST(TunnelTarget, DerivesTheWebsocketUrlFromTheBase) {
  struct Case {
    std::string base;
    std::string url, host_header;
    std::uint16_t port;
    bool tls;
  } cases[] = {
      {"https://proxy.example.com", "wss://proxy.example.com/api/v1/tunnels/tcp?port=5901", "proxy.example.com", 443, true},
      {"https://proxy.example.com:443/x", "wss://proxy.example.com/api/v1/tunnels/tcp?port=5901", "proxy.example.com", 443, true},
      {"http://h:8080/a/b/?q=1#f", "ws://h:8080/api/v1/tunnels/tcp?port=5901#f", "h:8080", 8080, false},
      {"http://localhost:80/", "ws://localhost/api/v1/tunnels/tcp?port=5901", "localhost", 80, false},
      {"https://[::1]:9000", "wss://[::1]:9000/api/v1/tunnels/tcp?port=5901", "[::1]:9000", 9000, true},
      {"ws://h", "ws://h/api/v1/tunnels/tcp?port=5901", "h", 80, false},
  };
  // The request target is the same for every base: only the port from the call appears in it.
  for (const auto& c : cases) {
    auto t = tunnel_target(c.base, 5901);
    ASSERT_TRUE(t.ok()) << c.base;
    EXPECT_EQ(t->url, c.url) << c.base;
    EXPECT_EQ(t->host_header, c.host_header) << c.base;
    EXPECT_EQ(t->port, c.port) << c.base;
    EXPECT_EQ(t->tls, c.tls) << c.base;
    EXPECT_EQ(t->target, "/api/v1/tunnels/tcp?port=5901");
  }
  // The address used for the socket has the brackets removed, while the URL and the Host header
  // keep them.
  EXPECT_EQ(tunnel_target("https://[::1]:9000", 1)->connect_host, "::1");
  EXPECT_EQ(message(tunnel_target("foo://h/x", 1).error()),
            "Client error: failed to convert proxy URL to websocket URL");
  // A base that carries credentials fails, and the error text must not echo the password.
  EXPECT_EQ(message(tunnel_target("http://u:secret@", 1).error()).find("secret"), std::string::npos);
  // rfind with position 0 checks a prefix, because the rest of the message comes from the URL
  // parser.
  EXPECT_EQ(message(tunnel_target("nope", 1).error()).rfind("Client error: invalid sandbox proxy base URL `nope`: ", 0), 0u);
}

TEST_F(TunnelTest, UpgradeCarriesTheRouteAndClientHeadersOnly) {
  Script().queue();
  ASSERT_TRUE(connect("sb.local", std::nullopt, "k1").ok());
  auto& f = desktop_fake();
  EXPECT_EQ(f.path(), "/api/v1/tunnels/tcp");
  EXPECT_EQ(f.query(), "port=5901");
  EXPECT_EQ(f.header("Host"), "sb.local");
  EXPECT_EQ(f.header("Authorization"), "Bearer k1");
  EXPECT_EQ(f.header("Connection"), "Upgrade");
  EXPECT_EQ(f.header("Sec-WebSocket-Version"), "13");
  // The websocket key is a base64 nonce of 16 bytes, which gives 24 characters.
  EXPECT_EQ(f.header("Sec-WebSocket-Key")->size(), 24u);
  // Only the route and client headers go out. With a host override there is no sandbox id header,
  // and no user agent, trace context or extension offer is sent.
  EXPECT_FALSE(f.header("x-corvinthal-sandbox-id"));
  EXPECT_FALSE(f.header("User-Agent"));
  EXPECT_FALSE(f.header("traceparent"));
  EXPECT_FALSE(f.header("Sec-WebSocket-Extensions"));

  // Without a host override, Host falls back to the fake's own address and the sandbox id header
  // carries the id. With no key there is no Authorization header.
  Script().queue();
  ASSERT_TRUE(connect(std::nullopt, "sb-7").ok());
  EXPECT_EQ(f.header("Host"), "127.0.0.1:" + std::to_string(f.port()));
  EXPECT_EQ(f.header("x-corvinthal-sandbox-id"), "sb-7");
  EXPECT_FALSE(f.header("Authorization"));
}

TEST_F(TunnelTest, RefusedUpgradesAndBadHeaderValues) {
  // Any status other than 101 fails the handshake, even 200 or a redirect, and the error text
  // carries the status line.
  for (auto [status, text] : {std::pair{403, "403 Forbidden"}, {200, "200 OK"}, {302, "302 Found"}}) {
    desktop_fake().script(R"({"path": "/api/v1/tunnels/tcp", "status": )" + std::to_string(status) + "}");
    auto t = connect();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(message(t.error()), std::string("Client error: desktop tunnel websocket handshake failed with HTTP ") + text);
  }
  // A line break in the host override is refused before anything is sent, which the unchanged
  // request count proves.
  const int before = desktop_fake().request_count();
  auto lf = connect("a\nb");
  ASSERT_FALSE(lf.ok());
  EXPECT_EQ(lf.error().variant(), SdkError::Variant::InvalidHeaderValue);
  EXPECT_EQ(desktop_fake().request_count(), before);  // nothing sent
  // A non-ASCII byte is reported with a different message, through the websocket error category.
  auto high = connect("h\xc3\xa9.local");
  ASSERT_FALSE(high.ok());
  EXPECT_EQ(message(high.error()), "Client error: desktop tunnel websocket error: UTF-8 encoding error: header value is not visible ASCII");
}

TEST_F(TunnelTest, ConnectionFailuresAreIoErrors) {
  // The port was bound and is now closed, so nothing listens there and the connect is refused.
  cvt_test::LoopbackListener gone;
  const int port = gone.port();
  gone.shut_down();
  ::close(gone.fd());
  auto refused = block_on(DesktopTunnel::connect(client_on("http://127.0.0.1:" + std::to_string(port)), std::nullopt, "s", 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().variant(), SdkError::Variant::Io);
  // The .invalid top-level domain never resolves. A lookup failure lands in the Io variant too,
  // with its own message prefix.
  auto unknown = block_on(DesktopTunnel::connect(client_on("http://no-such-host.invalid"), std::nullopt, "s", 1));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().variant(), SdkError::Variant::Io);
  EXPECT_EQ(message(unknown.error()).rfind("failed to lookup address information: ", 0), 0u);
}

TEST_F(TunnelTest, BytesComeOutExactlyAndInOrder) {
  // The frames are 7, 5 and 12 bytes long. Reads cross frame boundaries: 12 = 7 + 5, then 4 and 7
  // bytes from the third frame, which leaves "B" pending.
  Script()
      .send(bytes_of("abcdefg"))
      .send(bytes_of("hijkl"))
      .send(bytes_of("0123456789AB"))
      .ping(bytes_of("pp"))
      .text("no")
      .send(bytes_of("xyz"))
      .queue();
  auto t = connect();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*on_tunnel(*t, t->read_exact(12)), bytes_of("abcdefghijkl"));
  EXPECT_EQ(*on_tunnel(*t, t->read_exact(4)), bytes_of("0123"));
  EXPECT_EQ(*on_tunnel(*t, t->read_exact(0)), Bytes{});
  EXPECT_EQ(*on_tunnel(*t, t->read_exact(7)), bytes_of("456789A"));
  // The ping is answered on the way; the text fails this read only, and
  // the byte still pending stays first in line.
  auto text = on_tunnel(*t, t->read_exact(2));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(message(text.error()), "Client error: desktop tunnel received unexpected text frame");
  EXPECT_EQ(*on_tunnel(*t, t->read_exact(4)), bytes_of("Bxyz"));
  // An empty write still sends one empty binary message, as binary({}) in the received list shows.
  ASSERT_TRUE(on_tunnel(*t, t->write_all({})).ok());
  ASSERT_TRUE(on_tunnel(*t, t->write_all(bytes_of("hello"))).ok());
  ASSERT_TRUE(on_tunnel(*t, t->close()).ok());
  // A second close fails, and so does any write after the close.
  auto again = on_tunnel(*t, t->close());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(message(again.error()), "Client error: desktop tunnel websocket error: WebSocket protocol error: Sending after closing is not allowed");
  EXPECT_FALSE(on_tunnel(*t, t->write_all(bytes_of("x"))).ok());
  // Polls for up to 100 × 20 ms, about two seconds, until the fake has recorded all four messages.
  for (int i = 0; i < 100 && received().size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(received(), (std::vector<Message>{{"pong", bytes_of("pp")}, binary({}), binary(bytes_of("hello")), {"close", {}}}));
}

TEST_F(TunnelTest, ServerCloseAndDropEndTheStream) {
  Script().send(bytes_of("ab")).close().queue();
  auto t = connect();
  ASSERT_TRUE(t.ok());
  // The close frame fails a read that asks for more than what arrived. The two bytes that did
  // arrive are kept for the next read.
  auto closed = on_tunnel(*t, t->read_exact(3));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(message(closed.error()), "Client error: desktop tunnel closed by remote peer");
  EXPECT_EQ(*on_tunnel(*t, t->read_exact(2)), bytes_of("ab"));  // still served from what arrived
  // Once the buffered bytes are used up, later reads report an unexpected close, while a read of
  // zero bytes still succeeds.
  EXPECT_EQ(message(on_tunnel(*t, t->read_exact(1)).error()), "Client error: desktop tunnel closed unexpectedly");
  EXPECT_EQ(*on_tunnel(*t, t->read_exact(0)), Bytes{});
  EXPECT_EQ(message(on_tunnel(*t, t->write_all(bytes_of("x"))).error()),
            "Client error: desktop tunnel websocket error: WebSocket protocol error: Sending after closing is not allowed");

  // The fake drops the connection without a close frame.
  Script().drop().queue();
  auto d = connect();
  ASSERT_TRUE(d.ok());
  auto dropped = on_tunnel(*d, d->read_exact(1));
  ASSERT_FALSE(dropped.ok());
  // The drop may show up as an Io error or as a protocol error, depending on how the reset is
  // seen. Only the protocol form has a fixed text.
  if (dropped.error().variant() != SdkError::Variant::Io) {
    EXPECT_EQ(message(dropped.error()),
              "Client error: desktop tunnel websocket error: WebSocket protocol error: Connection reset without closing handshake");
  }
  // After that first failure, every later read reports an unexpected close.
  EXPECT_EQ(message(on_tunnel(*d, d->read_exact(1)).error()), "Client error: desktop tunnel closed unexpectedly");
}

TEST_F(TunnelTest, AFrameOverTheLimitFailsTheRead) {
  // A binary frame header announcing 16 MiB + 1 bytes.
  Script().raw({0x82, 127, 0, 0, 0, 0, 1, 0, 0, 1}).sleep_ms(200).queue();
  auto t = connect();
  ASSERT_TRUE(t.ok());
  auto r = on_tunnel(*t, t->read_exact(1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(message(r.error()),
            "Client error: desktop tunnel websocket error: Space limit exceeded: Frame too long: 16777217 > 16777216");
}

// A websocket server of one connection that answers the upgrade and sends
// `after` in the same segment, as a server may: the first frames can then
// come in the very read that brings the 101.
class OneSegmentServer {
 public:
  // The thread uses listener_, which is declared before thread_ and so is built before the thread
  // starts. It accepts one client, reads the request head, and answers with the standard accept
  // value: SHA-1 of the key plus the websocket GUID, in base64. That answer and `after` go out in
  // a single send.
  explicit OneSegmentServer(Bytes after)
      : thread_([this, after = std::move(after)] {
          const int fd = ::accept(listener_.fd(), nullptr, nullptr);
          if (fd < 0) return;
          // A five-second receive timeout bounds both the head read and the drain loop below.
          timeval limit{5, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          std::string request;
          char buf[4096];
          while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
          }
          const std::string field = "Sec-WebSocket-Key: ";
          const std::size_t at = request.find(field) + field.size();
          const std::string key = request.substr(at, request.find("\r\n", at) - at);
          const auto sha = digest::Sha1::of(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
          Bytes out = bytes_of("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " + base64::encode(std::string(sha.begin(), sha.end())) +
                               "\r\n\r\n");
          out.insert(out.end(), after.begin(), after.end());
          ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
          // Drains until the client closes or the timeout expires, so the connection stays open
          // while the client reads the frames.
          while (::recv(fd, buf, sizeof buf, 0) > 0) {
          }
          ::close(fd);
        }) {}
  // Shuts the listener down, then waits for the server thread to finish.
  ~OneSegmentServer() {
    listener_.shut_down();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  cvt_test::LoopbackListener listener_;
  std::thread thread_;
};

// Bytes that arrive in the same read as the 101 must be treated as tunnel data. A whole frame
// before the oversized one is still delivered, and payload after the oversized header does not
// hide the limit error.
TEST(TunnelFirstSegment, FramesSentWithTheUpgradeAnswerAreTheStreams) {
  const Bytes over_limit{0x82, 127, 0, 0, 0, 0, 1, 0, 0, 1};  // 16 MiB + 1
  const std::string limit_error =
      "Client error: desktop tunnel websocket error: Space limit exceeded: Frame too long: 16777217 > 16777216";
  struct Case {
    const char* what;
    Bytes after;
    Bytes first_read;  // what read_exact gives before the failing read
  } cases[] = {
      {"an over-limit frame header alone", over_limit, {}},
      {"a frame, then an over-limit one", concat({Bytes{0x82, 2, 'a', 'b'}, over_limit}), bytes_of("ab")},
      {"an over-limit frame with payload", concat({over_limit, Bytes(64, 'x')}), {}},
  };
  // Each case gets its own server, because a server serves exactly one connection.
  for (const auto& c : cases) {
    OneSegmentServer server(c.after);
    auto t = block_on(DesktopTunnel::connect(client_on(server.url()), std::nullopt, "s", 1));
    ASSERT_TRUE(t.ok()) << c.what << ": " << message(t.error());
    if (!c.first_read.empty()) {
      EXPECT_EQ(*on_tunnel(*t, t->read_exact(c.first_read.size())), c.first_read) << c.what;
    }
    auto r = on_tunnel(*t, t->read_exact(1));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(message(r.error()), limit_error) << c.what;
  }
}

TEST(FrameWatch, LimitsFramesAndWholeMessages) {
  using detail::FrameWatch;
  // Builds a header with a 64-bit length: the first byte, then 127, then the length as 8
  // big-endian bytes.
  auto header = [](std::uint8_t first, std::uint64_t len) {
    Bytes h{first, 127};
    for (int i = 7; i >= 0; --i) h.push_back(std::uint8_t(len >> (8 * i)));
    return h;
  };
  // The watcher is fed the HTTP answer first and passes over it; frame counting starts after the
  // blank line.
  const Bytes http = bytes_of("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
  // Four fragments of 16 MiB make a message of 64 MiB: allowed; a fifth
  // byte is one too many. Control frames in between do not count.
  FrameWatch w(16 << 20, 64 << 20);
  ASSERT_FALSE(w.feed(http.data(), http.size()).ec);
  const Bytes chunk(16 << 20, 0);
  for (int i = 0; i < 4; ++i) {
    // The first fragment has opcode 0x02 without FIN, and each later one is a continuation (0x00)
    // without FIN. The ping (0x89) between fragments is a complete control frame.
    const Bytes h = header(i == 0 ? 0x02 : 0x00, chunk.size());
    ASSERT_FALSE(w.feed(h.data(), h.size()).ec);
    ASSERT_FALSE(w.feed(chunk.data(), chunk.size()).ec);
    const Bytes ping{0x89, 0x01, 'p'};
    ASSERT_FALSE(w.feed(ping.data(), ping.size()).ec);
  }
  // A final continuation of 1 byte makes 4 × 16777216 + 1 = 67108865. The header alone trips the
  // limit, before any payload is fed.
  const Bytes last = header(0x80, 1);
  EXPECT_TRUE(w.feed(last.data(), last.size()).ec);
  EXPECT_EQ(w.limit_text(), "Message too long: 67108865 > 67108864");
  // A new message starts the count again.
  FrameWatch fresh(16 << 20, 64 << 20);
  ASSERT_FALSE(fresh.feed(http.data(), http.size()).ec);
  // Two complete binary messages of 2 and 0 bytes each start their own count.
  const Bytes small{0x82, 0x02, 'a', 'b', 0x82, 0x00};
  EXPECT_FALSE(fresh.feed(small.data(), small.size()).ec);
}

TEST(FrameWatch, WhatComesBeforeARefusedFrameIsClean) {
  using detail::FrameWatch;
  // An oversized frame header followed by one payload byte.
  const Bytes over{0x82, 127, 0, 0, 0, 0, 1, 0, 0, 1, 'x'};
  const Bytes http = bytes_of("HTTP/1.1 101 Switching Protocols\r\n\r\n");
  // In one chunk with the answer and a whole frame: those stay clean.
  FrameWatch one(16 << 20, 64 << 20);
  const Bytes chunk = concat({http, Bytes{0x82, 1, 'a'}, over});
  // `clean` is the count of leading bytes in this chunk that come before the refused frame.
  const FrameWatch::Fed fed = one.feed(chunk.data(), chunk.size());
  EXPECT_TRUE(fed.ec);
  // The HTTP answer plus the 3-byte frame {0x82, 1, 'a'} count as clean.
  EXPECT_EQ(fed.clean, http.size() + 3);
  // Once the watcher has refused a frame, it reports no clean bytes for anything fed later.
  EXPECT_EQ(one.feed(http.data(), 1).clean, 0u);  // stopped for good
  // A header split over two chunks: its first bytes already went by.
  FrameWatch split(16 << 20, 64 << 20);
  ASSERT_EQ(split.feed(http.data(), http.size()).clean, http.size());
  // The first 3 header bytes do not yet say the length, so they pass as clean before the rest
  // arrives.
  EXPECT_EQ(split.feed(over.data(), 3).clean, 3u);
  const FrameWatch::Fed rest = split.feed(over.data() + 3, over.size() - 3);
  EXPECT_TRUE(rest.ec);
  EXPECT_EQ(rest.clean, 0u);
}

// Races a two-byte read against a 50 ms timer, while the data arrives only after 300 ms. The ||
// operator cancels the loser. The following read of five bytes proves the cancelled read consumed
// nothing.
TEST_F(TunnelTest, AnAbandonedReadLosesNothing) {
  using namespace boost::asio::experimental::awaitable_operators;
  Script().sleep_ms(300).send(bytes_of("late!")).queue();
  auto t = connect();
  ASSERT_TRUE(t.ok());
  auto raced = on_tunnel(*t, [](DesktopTunnel& tunnel) -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    auto r = co_await (tunnel.read_exact(2) || timer.async_wait(asio::use_awaitable));
    // Index 1 of the variant is the timer's result.
    co_return r.index() == 1;
  }(*t));
  EXPECT_TRUE(raced);  // the timer won
  EXPECT_EQ(*on_tunnel(*t, t->read_exact(5)), bytes_of("late!"));
}

}  // namespace
}  // namespace corvinthal::desktop::test
