#include "sdk/desktop/tunnel.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "sdk/core/async/on_executor.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/http/fork_gated_executor.hpp"
#include "sdk/core/http/request.hpp"
#include "sdk/core/http/tls.hpp"
#include "sdk/core/http/whatwg_url.hpp"
#include "sdk/desktop/guarded_stream.hpp"

namespace corvinthal::desktop {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using detail::GuardedStream;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

SdkError websocket_error(std::string_view what) {
  return SdkError::client(fmt::format("desktop tunnel websocket error: {}", what));
}

SdkError sending_after_close() {
  return websocket_error("WebSocket protocol error: Sending after closing is not allowed");
}

// A failure of the connection, by its origin: the operating system's and
// TLS errors are I/O errors; the websocket layer's and the limits' are
// websocket errors in the categories callers know.
SdkError connection_error(const error_code& ec, const GuardedStream& stream) {
  if (ec.category() == detail::limit_category())
    return websocket_error(fmt::format("Space limit exceeded: {}", stream.watch().limit_text()));
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return websocket_error("WebSocket protocol error: Connection reset without closing handshake");
  if (ec == asio::error::operation_aborted) return websocket_error("Trying to work with closed connection");
  if (ec.category() == boost::system::system_category()) return SdkError::io(IoError::from_errno(ec.value()));
  if (ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category())
    return SdkError::io(IoError{ec.message(), {}, 0});
  if (ec.category() == beast::http::make_error_code(beast::http::error::end_of_stream).category())
    return websocket_error(fmt::format("HTTP format error: {}", ec.message()));
  if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
    return websocket_error(fmt::format("WebSocket protocol error: {}", ec.message()));
  return websocket_error(ec.message());
}

// What a header value must be on the wire of the upgrade request.
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7f);
  });
}

struct Landed {
  error_code ec;
  bool text = false;
};

}  // namespace

// The tunnel's TLS runs libcrypto in the handlers of its socket (each step
// of the handshake, every record read and written), on runtime threads and
// between calls too (a receive stays in flight): every handler of the
// tunnel runs inside the fork gate, as every call into libcurl does, so a
// child never finds a lock of libcrypto's held by a thread it lacks.
using TunnelStrand = asio::strand<tls::ForkGatedExecutor<asio::io_context::executor_type>>;

struct DesktopTunnel::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(TunnelStrand s)
      : strand(s),
        ws(asio::any_io_executor(s), kTunnelFrameLimit, kTunnelMessageLimit),
        arrival(s),
        flushed(s) {}

  // Starts one websocket receive, which appends the message to `pending`;
  // its outcome lands in `landed` and wakes a waiting read. It outlives an
  // abandoned read. Bytes already handed out are dropped first: no view
  // of them is used once a read has to wait for more.
  void start_receive() {
    pending.consume(handed);
    accepted -= handed;
    handed = 0;
    reading = true;
    ws.async_read(pending, [self = shared_from_this()](error_code ec, std::size_t) {
      self->reading = false;
      self->landed = Landed{ec, self->ws.got_text()};
      self->arrival.cancel();
    });
  }

  // The bytes of `pending` past the whole binary messages taken in so far
  // (a text message, or what a failed receive left) are not the stream's.
  void drop_unaccepted() {
    if (pending.size() == accepted) return;
    const auto* p = static_cast<const std::uint8_t*>(pending.data().data());
    std::vector<std::uint8_t> keep(p + handed, p + accepted);
    pending.clear();
    pending.commit(asio::buffer_copy(pending.prepare(keep.size()), asio::buffer(keep)));
    handed = 0;
    accepted = keep.size();
  }

  TunnelStrand strand;
  std::unique_ptr<asio::ssl::context> tls_context;  // declared before ws: outlives it
  websocket::stream<GuardedStream, false> ws;
  // Received and not yet read: [handed, accepted) of `pending`, the
  // payloads of whole binary messages. The websocket layer reads each
  // message straight into it, so a screen's worth of bytes is copied from
  // the socket once; reads move `handed` instead of shifting what stays.
  beast::flat_buffer pending;
  std::size_t handed = 0;
  std::size_t accepted = 0;
  bool reading = false;
  std::optional<Landed> landed;
  asio::steady_timer arrival;  // an event: waits until a receive lands
  bool receive_finished = false;
  bool close_sent = false;
  bool close_received = false;
  asio::steady_timer flushed;  // an event: waits until the Close is written
  std::optional<error_code> close_flush;
};

SdkResult<TunnelTarget> tunnel_target(std::string_view base_url, std::uint16_t port) {
  auto parsed = whatwg_url::parse(base_url);
  if (!parsed)
    return fail(SdkError::client(fmt::format("invalid sandbox proxy base URL `{}`: {}",
                                             whatwg_url::without_userinfo(base_url), parsed.error())));
  whatwg_url::Url url = std::move(parsed).value();
  // The URL standard's scheme setter: only a special URL with a host may
  // become ws or wss, and a port equal to the new default goes.
  const bool tls = url.scheme == "https";
  const std::string_view scheme = tls ? "wss" : "ws";
  if (!url.is_special() || (url.scheme == "file" && !url.nonempty_host()))
    return fail(SdkError::client("failed to convert proxy URL to websocket URL"));
  url.scheme = std::string(scheme);
  if (url.port && url.port == whatwg_url::default_port(scheme)) url.port.reset();
  url.path = {"api", "v1", "tunnels", "tcp"};
  url.opaque_path.reset();
  url.query = fmt::format("port={}", port);

  TunnelTarget t;
  t.url = url.href();
  t.tls = tls;
  if (auto host = url.nonempty_host()) t.host = std::string(*host);
  if (t.host.empty())
    return fail(SdkError::client("failed to build tunnel request: URL error: URL contains empty host name"));
  t.connect_host = t.host;
  if (t.connect_host.size() > 1 && t.connect_host.front() == '[')
    t.connect_host = t.connect_host.substr(1, t.connect_host.size() - 2);
  t.port = url.port.value_or(*whatwg_url::default_port(scheme));
  t.host_header = url.port ? fmt::format("{}:{}", t.host, *url.port) : t.host;
  t.target = fmt::format("{}?{}", kTunnelPath, *url.query);
  return t;
}

namespace {

// Name resolution and the TCP connection: each resolved address in turn.
asio::awaitable<SdkResult<void>> open_connection(tcp::socket& socket, const TunnelTarget& t) {
  tcp::resolver resolver(socket.get_executor());
  auto [rec, results] = co_await resolver.async_resolve(t.connect_host, std::to_string(t.port), use_tuple);
  if (rec)
    co_return fail(SdkError::io(IoError{fmt::format("failed to lookup address information: {}", rec.message()), {}, 0}));
  if (results.empty()) co_return fail(SdkError::io(IoError{"could not resolve to any address", {}, 0}));
  error_code last;
  for (const auto& entry : results) {
    error_code ignored;
    socket.close(ignored);
    auto [cec] = co_await socket.async_connect(entry.endpoint(), use_tuple);
    if (!cec) co_return SdkResult<void>();
    last = cec;
  }
  if (last.category() == boost::system::system_category())
    co_return fail(SdkError::io(IoError::from_errno(last.value())));
  co_return fail(SdkError::io(IoError{last.message(), {}, 0}));
}

}  // namespace

asio::awaitable<SdkResult<DesktopTunnel>> DesktopTunnel::connect(const ApiClient& api_client,
                                                                 std::optional<std::string> host_override,
                                                                 std::optional<std::string> sandbox_id,
                                                                 std::uint16_t port) {
  CVT_CO_TRY_ASSIGN(TunnelTarget target, tunnel_target(api_client.base_url(), port));
  HeaderMap headers = api_client.default_headers();
  if (host_override) {
    CVT_CO_TRY(parse_header_value(*host_override));
    headers.insert("Host", *host_override);
  }
  if (sandbox_id) {
    CVT_CO_TRY(parse_header_value(*sandbox_id));
    headers.insert(kTunnelSandboxIdHeader, *sandbox_id);
  }

  auto impl = std::make_shared<Impl>(
      TunnelStrand(tls::ForkGatedExecutor(runtime::Runtime::get().io().get_executor())));
  // The rest runs on the tunnel's strand. If the caller abandons the
  // connect, the socket goes with `impl`.
  auto on_strand = [](std::shared_ptr<Impl> impl, TunnelTarget target,
                      HeaderMap headers) -> asio::awaitable<SdkResult<DesktopTunnel>> {
    GuardedStream& stream = impl->ws.next_layer();
    CVT_CO_TRY(co_await open_connection(stream.tcp(), target));

    if (target.tls) {
      impl->tls_context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      // Only the built-in roots: the tunnel must not trust whatever the
      // machine's store was given.
      if (!tls::apply_client_policy(impl->tls_context->native_handle(), tls::make_builtin_trust_store()))
        co_return fail(SdkError::io(IoError{"TLS error: cannot set up the TLS client", {}, 0}));
      auto& tls = stream.enable_tls(*impl->tls_context);
      error_code not_ip;
      asio::ip::make_address(target.connect_host, not_ip);
      if (not_ip && !SSL_set_tlsext_host_name(tls.native_handle(), target.connect_host.c_str()))
        co_return fail(websocket_error("TLS error: Invalid DNS name"));
      tls.set_verify_callback(asio::ssl::host_name_verification(target.connect_host));
      auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
      if (hec) co_return fail(connection_error(hec, stream));
    }

    // The upgrade request: the handshake's own headers, "Connection" as
    // "Upgrade", then the client's headers (a Host override replaces the
    // URL's Host).
    bool ascii = visible_ascii(target.host_header);
    for (const auto& [name, value] : headers) ascii = ascii && visible_ascii(value);
    if (!ascii) co_return fail(websocket_error("UTF-8 encoding error: header value is not visible ASCII"));
    impl->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.set(beast::http::field::connection, "Upgrade");
      for (const auto& [name, value] : headers) req.set(name, value);
    }));
    impl->ws.read_message_max(kTunnelMessageLimit);
    impl->ws.auto_fragment(false);
    impl->ws.binary(true);
    websocket::response_type answer;
    auto [wec] = co_await impl->ws.async_handshake(answer, target.host_header, target.target, use_tuple);
    // The decorator holds the Authorization value: drop it now.
    impl->ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
    if (wec == websocket::error::upgrade_declined)
      co_return fail(SdkError::client(fmt::format("desktop tunnel websocket handshake failed with HTTP {}",
                                                  status_text(static_cast<std::uint16_t>(answer.result_int())))));
    if (wec) co_return fail(connection_error(wec, stream));
    co_return DesktopTunnel(std::move(impl));
  };
  asio::any_io_executor strand = impl->strand;
  co_return co_await on_executor(strand, on_strand(std::move(impl), std::move(target), std::move(headers)));
}

DesktopTunnel::DesktopTunnel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
DesktopTunnel::DesktopTunnel(DesktopTunnel&&) noexcept = default;
DesktopTunnel& DesktopTunnel::operator=(DesktopTunnel&& o) noexcept {
  if (this != &o) {
    DesktopTunnel old(std::move(*this));
    impl_ = std::move(o.impl_);
  }
  return *this;
}

DesktopTunnel::~DesktopTunnel() {
  if (!impl_) return;
  // A receive or a closing handshake may still be in flight and hold the
  // connection: drop it on the strand so they end too.
  auto strand = impl_->strand;
  asio::dispatch(strand, [impl = std::move(impl_)] { impl->ws.next_layer().abort(); });
}

asio::any_io_executor DesktopTunnel::executor() const { return impl_->strand; }

asio::awaitable<SdkResult<std::span<const std::uint8_t>>> DesktopTunnel::read_view(std::size_t n) {
  const std::shared_ptr<Impl> keep = impl_;
  Impl& t = *keep;
  while (t.accepted - t.handed < n) {
    if (t.receive_finished || t.close_sent)
      co_return fail(SdkError::client("desktop tunnel closed unexpectedly"));
    if (!t.landed) {
      if (!t.reading) t.start_receive();
      t.arrival.expires_at(std::chrono::steady_clock::time_point::max());
      co_await t.arrival.async_wait(use_tuple);
      // Woken without a message: the caller gave up waiting. The receive
      // stays in flight for the next read.
      if (!t.landed) co_return fail(SdkError::client("desktop tunnel read abandoned"));
    }
    const Landed got = *std::exchange(t.landed, std::nullopt);
    if (got.ec) {
      t.receive_finished = true;
      t.drop_unaccepted();
      if (got.ec == websocket::error::closed) {
        t.close_received = true;
        co_return fail(SdkError::client("desktop tunnel closed by remote peer"));
      }
      co_return fail(connection_error(got.ec, t.ws.next_layer()));
    }
    if (got.text) {
      t.drop_unaccepted();
      co_return fail(SdkError::client("desktop tunnel received unexpected text frame"));
    }
    t.accepted = t.pending.size();
  }
  const auto* at = static_cast<const std::uint8_t*>(t.pending.data().data()) + t.handed;
  t.handed += n;
  co_return std::span<const std::uint8_t>(at, n);
}

std::size_t DesktopTunnel::available() const noexcept { return impl_->accepted - impl_->handed; }

asio::awaitable<SdkResult<void>> DesktopTunnel::skip(std::uint64_t n) {
  while (n > 0) {
    // What has arrived, or one byte: a read that waits takes in one
    // message, and the next round drops the rest of it.
    const auto take = static_cast<std::size_t>(std::clamp<std::uint64_t>(available(), 1, n));
    CVT_CO_TRY(co_await read_view(take));
    n -= take;
  }
  co_return SdkResult<void>();
}

asio::awaitable<SdkResult<std::vector<std::uint8_t>>> DesktopTunnel::read_exact(std::size_t n) {
  CVT_CO_TRY_ASSIGN(auto bytes, co_await read_view(n));
  co_return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

asio::awaitable<SdkResult<void>> DesktopTunnel::write_all(std::span<const std::uint8_t> bytes) {
  const std::shared_ptr<Impl> keep = impl_;
  Impl& t = *keep;
  if (t.close_sent || t.close_received) co_return fail(sending_after_close());
  auto [ec, n] = co_await t.ws.async_write(asio::buffer(bytes.data(), bytes.size()), use_tuple);
  if (ec) co_return fail(connection_error(ec, t.ws.next_layer()));
  co_return SdkResult<void>();
}

asio::awaitable<SdkResult<void>> DesktopTunnel::close() {
  const std::shared_ptr<Impl> keep = impl_;
  Impl& t = *keep;
  if (t.close_sent || t.close_received) co_return fail(sending_after_close());
  t.close_sent = true;
  // The websocket layer's close waits for the server's answering Close;
  // the tunnel's ends once its own Close is written, so the handshake goes
  // on in the background and the write's end is taken from the stream.
  t.ws.next_layer().on_close_written([keep](error_code ec) {
    keep->close_flush = ec;
    keep->flushed.cancel();
  });
  t.ws.async_close(websocket::close_reason(), [keep](error_code ec) {
    if (!keep->close_flush) {  // failed before anything was written
      keep->ws.next_layer().on_close_written(nullptr);
      keep->close_flush = ec ? ec : error_code(asio::error::operation_aborted);
      keep->flushed.cancel();
    }
  });
  if (!t.close_flush) {
    t.flushed.expires_at(std::chrono::steady_clock::time_point::max());
    co_await t.flushed.async_wait(use_tuple);
  }
  if (!t.close_flush) co_return fail(websocket_error("close abandoned"));
  if (*t.close_flush) co_return fail(connection_error(*t.close_flush, t.ws.next_layer()));
  co_return SdkResult<void>();
}

}  // namespace corvinthal::desktop
