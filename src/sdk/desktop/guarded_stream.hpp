#pragma once
// The byte stream under the tunnel's websocket: TCP, or TLS over TCP, with
// a watch on what comes in. The websocket layer joins frames and caps whole
// messages, but it cannot cap a single frame, and it only learns a
// message's size as its frames arrive; the watch reads every frame header
// as the bytes go by and fails the read that brings a frame over 16 MiB or
// a message over 64 MiB, before any of its payload is taken in.
//
// Internal to the desktop tunnel.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace corvinthal::desktop::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// The watch's own failures: the frame or message limit was passed.
enum class LimitError { frame_too_long = 1, message_too_long = 2 };
const boost::system::error_category& limit_category();
inline error_code make_error_code(LimitError e) { return {static_cast<int>(e), limit_category()}; }

// Follows the server's side of a websocket connection byte by byte: first
// the HTTP answer to the upgrade (up to its blank line), then frame headers
// and payload lengths.
class FrameWatch {
 public:
  FrameWatch(std::uint64_t frame_limit, std::uint64_t message_limit)
      : frame_limit_(frame_limit), message_limit_(message_limit) {}

  // Feeds bytes as they arrive; a limit error once one is passed (and on
  // every later call).
  error_code feed(const std::uint8_t* data, std::size_t n);
  // "Frame too long: N > LIMIT" / "Message too long: N > LIMIT".
  const std::string& limit_text() const { return limit_text_; }

 private:
  error_code on_header();

  enum class Phase : std::uint8_t { Http, Header, Payload, Failed };
  Phase phase_ = Phase::Http;
  std::uint64_t frame_limit_;
  std::uint64_t message_limit_;
  unsigned http_matched_ = 0;  // bytes of "\r\n\r\n" matched so far
  std::uint8_t header_[14] = {};
  std::size_t header_have_ = 0;
  std::size_t header_need_ = 2;
  std::uint64_t payload_left_ = 0;
  std::uint64_t message_bytes_ = 0;
  std::string limit_text_;
  error_code failure_;
};

class GuardedStream {
 public:
  using executor_type = asio::any_io_executor;

  GuardedStream(executor_type ex, std::uint64_t frame_limit, std::uint64_t message_limit)
      : tcp_(std::move(ex)), watch_(frame_limit, message_limit) {}

  executor_type get_executor() noexcept { return tcp_.get_executor(); }
  asio::ip::tcp::socket& tcp() noexcept { return tcp_; }
  asio::ssl::stream<asio::ip::tcp::socket&>* tls() noexcept { return tls_.get(); }
  const FrameWatch& watch() const noexcept { return watch_; }

  // Puts TLS over the connected socket; `ctx` must outlive the stream.
  asio::ssl::stream<asio::ip::tcp::socket&>& enable_tls(asio::ssl::context& ctx) {
    tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(tcp_, ctx);
    return *tls_;
  }

  // Drops the connection at once (no closing handshake, no TLS shutdown):
  // every operation in flight completes with an error.
  void abort() noexcept {
    error_code ignored;
    tcp_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    tcp_.close(ignored);
  }

  // Called once, on the stream's executor, when a write that starts a
  // Close frame has completed (successfully or not).
  void on_close_written(std::function<void(error_code)> callback) {
    close_written_ = std::move(callback);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, buffers](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto done = [this, buffers, h = std::move(handler)](error_code ec, std::size_t n) mutable {
            if (!ec) ec = inspect(buffers, n);
            std::move(h)(ec, n);
          };
          with_stream([&](auto& s) { s.async_read_some(buffers, asio::bind_cancellation_slot(slot, std::move(done))); });
        },
        token);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, buffers](auto handler) {
          // Client frames start with their first header byte: 0x88 is a
          // final Close frame.
          const bool close_frame = close_written_ && starts_with_close(buffers);
          if (!close_frame) {
            with_stream([&](auto& s) { s.async_write_some(buffers, std::move(handler)); });
            return;
          }
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto done = [this, h = std::move(handler)](error_code ec, std::size_t n) mutable {
            if (auto cb = std::exchange(close_written_, nullptr)) cb(ec);
            std::move(h)(ec, n);
          };
          with_stream([&](auto& s) { s.async_write_some(buffers, asio::bind_cancellation_slot(slot, std::move(done))); });
        },
        token);
  }

 private:
  // `f` on the stream the bytes travel through: TLS when it is on.
  template <class F>
  void with_stream(F&& f) {
    if (tls_)
      f(*tls_);
    else
      f(tcp_);
  }

  template <class MutableBuffers>
  error_code inspect(const MutableBuffers& buffers, std::size_t n) {
    for (auto it = asio::buffer_sequence_begin(buffers); n > 0 && it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      const std::size_t take = b.size() < n ? b.size() : n;
      if (error_code ec = watch_.feed(static_cast<const std::uint8_t*>(b.data()), take)) return ec;
      n -= take;
    }
    return {};
  }

  template <class ConstBuffers>
  static bool starts_with_close(const ConstBuffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      if (b.size() > 0) return *static_cast<const std::uint8_t*>(b.data()) == 0x88;
    }
    return false;
  }

  asio::ip::tcp::socket tcp_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
  FrameWatch watch_;
  std::function<void(error_code)> close_written_;
};

// How the websocket layer drops a failed connection, found by
// argument-dependent lookup.
inline void beast_close_socket(GuardedStream& s) { s.abort(); }

// The websocket layer's teardown after a closing handshake, found by
// argument-dependent lookup.
template <class Handler>
void async_teardown(boost::beast::role_type role, GuardedStream& s, Handler&& handler) {
  if (auto* tls = s.tls())
    boost::beast::async_teardown(role, *tls, std::forward<Handler>(handler));
  else
    boost::beast::websocket::async_teardown(role, s.tcp(), std::forward<Handler>(handler));
}

inline void teardown(boost::beast::role_type role, GuardedStream& s, error_code& ec) {
  if (auto* tls = s.tls())
    boost::beast::teardown(role, *tls, ec);
  else
    boost::beast::websocket::teardown(role, s.tcp(), ec);
}

}  // namespace corvinthal::desktop::detail

template <>
struct boost::system::is_error_code_enum<corvinthal::desktop::detail::LimitError> : std::true_type {};
