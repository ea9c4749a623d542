#pragma once
// DesktopSession: the live connection behind one desktop client. Connecting
// waits until the VNC port inside the sandbox accepts connections (a probe
// through the in-sandbox API every 250 ms), opens the tunnel and runs the
// RFB handshake, all under one time limit. Afterwards every operation holds
// the session's mutex for its whole run, so operations on one session never
// interleave on the wire.
//
// A screenshot that stops inside a server message (a time limit, a
// cancellation, a message the client cannot read) leaves the stream where
// no message starts: the session is then unusable, and later operations
// fail at once instead of reading the rest of that message as a new one.
// Closing still works.
//
// A session belongs to the process that connected it: in the child of a
// fork its tunnel is the parent's connection, served by the parent's
// runtime, which has no threads there. Every operation then fails at once
// with a usage error, and the last handle lets the session go without
// touching it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/error.hpp"
#include "sdk/desktop/rfb.hpp"
#include "sdk/sandboxes/proxy_client.hpp"

namespace corvinthal::desktop {

inline constexpr std::chrono::milliseconds kProbeInterval{250};

// The probe's run-process payload: bash opening a TCP connection to the
// port on the sandbox's loopback address.
json::Value probe_payload(std::uint16_t port);

struct ConnectParams {
  sandboxes::SandboxProxyClient proxy;
  std::uint16_t port = 5901;
  // Used for the handshake only and wiped once it is over.
  std::optional<std::string> password;
  bool shared = true;
  std::chrono::nanoseconds connect_timeout{std::chrono::seconds(10)};
};

class DesktopSession {
 public:
  // Fails with "timed out while connecting desktop session after {:.2f}s"
  // once the time limit has passed, whatever step the connect was at.
  static asio::awaitable<SdkResult<DesktopSession>> connect_with_timeout(ConnectParams params);
  // Probe until the port answers, then the tunnel and the handshake (each
  // once: their failures end the connect).
  static asio::awaitable<SdkResult<RfbConnection>> connect(const sandboxes::SandboxProxyClient& proxy,
                                                           std::uint16_t port,
                                                           const std::optional<std::string>& password,
                                                           bool shared);

  // A full screenshot as PNG; the time limit counts once the mutex is held.
  asio::awaitable<SdkResult<std::vector<std::uint8_t>>> screenshot_png(std::chrono::nanoseconds timeout) const;
  asio::awaitable<SdkResult<void>> close() const;
  // Width and height as the session last knew them.
  asio::awaitable<SdkResult<std::pair<std::uint16_t, std::uint16_t>>> dimensions() const;

  asio::awaitable<SdkResult<void>> move_mouse(std::uint16_t x, std::uint16_t y) const;
  asio::awaitable<SdkResult<void>> mouse_press(std::string button, std::optional<std::uint16_t> x,
                                               std::optional<std::uint16_t> y) const;
  asio::awaitable<SdkResult<void>> mouse_release(std::string button, std::optional<std::uint16_t> x,
                                                 std::optional<std::uint16_t> y) const;
  asio::awaitable<SdkResult<void>> click(std::string button, std::optional<std::uint16_t> x,
                                         std::optional<std::uint16_t> y) const;
  // Two clicks with a pause between them, the mutex held throughout.
  asio::awaitable<SdkResult<void>> double_click(std::string button, std::optional<std::uint16_t> x,
                                                std::optional<std::uint16_t> y,
                                                std::chrono::milliseconds delay) const;
  asio::awaitable<SdkResult<void>> scroll(std::int32_t steps, std::optional<std::uint16_t> x,
                                          std::optional<std::uint16_t> y) const;
  asio::awaitable<SdkResult<void>> key_down(std::string key) const;
  asio::awaitable<SdkResult<void>> key_up(std::string key) const;
  asio::awaitable<SdkResult<void>> press(std::vector<std::string> keys) const;
  asio::awaitable<SdkResult<void>> type_text(std::string text) const;

  struct State;

 private:
  explicit DesktopSession(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Runs `op` (a function of RfbConnection& returning an awaitable of
  // SdkResult) under the mutex, on the tunnel's strand, unless the session
  // is unusable.
  template <class Op>
  auto locked(Op op) const;

  std::shared_ptr<State> state_;
};

}  // namespace corvinthal::desktop
