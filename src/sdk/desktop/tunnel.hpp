#pragma once
// DesktopTunnel: a byte stream to one TCP port inside a sandbox, carried by
// binary websocket messages through the sandbox proxy's tunnel endpoint.
// Message boundaries mean nothing; read_exact hands out exactly the bytes
// asked for, in order, and keeps the rest.
//
// Every operation must run on the tunnel's executor (a strand) and one at a
// time. A caller may abandon a read at any point where it waits (a time
// limit racing it): the websocket receive it started stays in flight and
// its message is taken by the next read, so no byte is lost or reordered.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "sdk/core/error.hpp"
#include "sdk/core/http/api_client.hpp"

namespace corvinthal::desktop {

namespace asio = boost::asio;

// Limits on what the tunnel receives; nothing limits what it sends.
inline constexpr std::uint64_t kTunnelMessageLimit = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kTunnelFrameLimit = std::uint64_t{16} << 20;

inline constexpr std::string_view kTunnelPath = "/api/v1/tunnels/tcp";
inline constexpr std::string_view kTunnelSandboxIdHeader = "x-corvinthal-sandbox-id";

// Where the tunnel connects: the websocket URL derived from the proxy base
// URL, and the parts the connection needs.
struct TunnelTarget {
  std::string url;          // "ws://host:port/api/v1/tunnels/tcp?port=N"
  bool tls = false;         // wss
  std::string host;         // as in the URL ("[::1]" for IPv6)
  std::string connect_host; // without brackets: for name resolution and TLS
  std::uint16_t port = 0;   // explicit, else the scheme's default
  std::string host_header;  // host, plus ":port" when the URL names one
  std::string target;       // path and query of the request line
};

// The tunnel URL for `port`: scheme wss for an https base, ws otherwise;
// the base URL's path and query replaced. SdkError::Client on a base URL
// that does not parse or cannot take a websocket scheme.
SdkResult<TunnelTarget> tunnel_target(std::string_view base_url, std::uint16_t port);

class DesktopTunnel {
 public:
  // Uses the client's base URL and default headers only; the host
  // override replaces "Host", the sandbox id goes in its own header. Runs
  // on a new strand of the runtime; a failed or abandoned connect leaves
  // nothing open.
  static asio::awaitable<SdkResult<DesktopTunnel>> connect(const ApiClient& api_client,
                                                           std::optional<std::string> host_override,
                                                           std::optional<std::string> sandbox_id,
                                                           std::uint16_t port);

  DesktopTunnel(DesktopTunnel&&) noexcept;
  DesktopTunnel& operator=(DesktopTunnel&&) noexcept;
  ~DesktopTunnel();

  // The strand every operation must run on.
  asio::any_io_executor executor() const;

  // The next n bytes of the stream. n == 0 never touches the network.
  asio::awaitable<SdkResult<std::vector<std::uint8_t>>> read_exact(std::size_t n);
  // The same bytes without a copy: the view stays valid until the next
  // read on the tunnel.
  asio::awaitable<SdkResult<std::span<const std::uint8_t>>> read_view(std::size_t n);
  // Drops the next n bytes as they arrive, holding no more of them than
  // one message: a peer may announce gigabytes that nobody needs.
  asio::awaitable<SdkResult<void>> skip(std::uint64_t n);
  // How many bytes a read can take now without waiting.
  std::size_t available() const noexcept;
  // One binary message carrying exactly `bytes` (an empty one too), flushed.
  asio::awaitable<SdkResult<void>> write_all(std::span<const std::uint8_t> bytes);
  // Sends a Close without status or reason and returns once it is flushed,
  // without waiting for the server's answer.
  asio::awaitable<SdkResult<void>> close();

  struct Impl;

 private:
  explicit DesktopTunnel(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvinthal::desktop
