#include "sdk/desktop/session.hpp"

#include <type_traits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "sdk/core/async/async_mutex.hpp"
#include "sdk/core/async/on_executor.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/durations.hpp"
#include "sdk/core/wipe.hpp"
#include "sdk/desktop/deadline.hpp"

namespace corvinthal::desktop {

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kBrokenSession =
    "desktop session is unusable: an earlier screenshot stopped inside a server message; "
    "connect a new desktop client";

// Whether one probe run says the port accepted the connection: its first
// exit, with exit code 0.
bool probe_succeeded(const SdkResult<Traced<std::vector<sandboxes::RunProcessEvent>>>& run) {
  if (!run) return false;
  for (const auto& event : run->value)
    if (const auto* exited = std::get_if<sandboxes::RunProcessExited>(&event))
      return exited->exit_code == 0;
  return false;
}

}  // namespace

struct DesktopSession::State {
  explicit State(RfbConnection c) : rfb(std::move(c)) {}
  AsyncMutex mutex;
  RfbConnection rfb;
  const std::uint64_t generation = runtime::fork_generation();

  // Refused in the child of a fork, before the mutex: a thread of the
  // parent may have held it when the process forked.
  SdkResult<void> usable_here() const {
    if (generation == runtime::fork_generation()) return SdkResult<void>();
    return fail(SdkError::usage(std::string(runtime::kCreatedBeforeFork)));
  }

  // The last handle of a session in a later generation: destroying it
  // would post to the parent's runtime and wait for its pool's threads.
  // It is left as it is.
  struct Release {
    void operator()(State* s) const noexcept {
      if (s->generation == runtime::fork_generation()) delete s;
    }
  };
};

json::Value probe_payload(std::uint16_t port) {
  return json::Value::object({
      {"args", json::Value::array({"-c", fmt::format("exec 3<>/dev/tcp/127.0.0.1/{}", port)})},
      {"command", "/bin/bash"},
      {"timeout_secs", 2},
  });
}

asio::awaitable<SdkResult<RfbConnection>> DesktopSession::connect(const sandboxes::SandboxProxyClient& proxy,
                                                                  std::uint16_t port,
                                                                  const std::optional<std::string>& password,
                                                                  bool shared) {
  // Until the VNC server listens the port refuses; the sandbox may also
  // still be starting. Failed probes are expected and never reported: only
  // the caller's time limit ends the wait.
  while (!probe_succeeded(co_await proxy.run_process(probe_payload(port)))) {
    asio::steady_timer pause(co_await asio::this_coro::executor, kProbeInterval);
    co_await pause.async_wait(use_tuple);
  }
  CVT_CO_TRY_ASSIGN(DesktopTunnel tunnel,
                    co_await DesktopTunnel::connect(proxy.api_client(), proxy.host_override(), proxy.sandbox_id(), port));
  asio::any_io_executor strand = tunnel.executor();
  co_return co_await on_executor(strand, RfbConnection::handshake(std::move(tunnel), password, shared));
}

asio::awaitable<SdkResult<DesktopSession>> DesktopSession::connect_with_timeout(ConnectParams params) {
  const auto timeout = params.connect_timeout;
  auto attempt = connect(params.proxy, params.port, params.password, params.shared);
  std::optional<SdkResult<RfbConnection>> connected =
      co_await detail::before_deadline(std::move(attempt), deadline_after(timeout));
  wipe_string(params.password);
  if (!connected)
    co_return fail(SdkError::client(fmt::format("timed out while connecting desktop session after {:.2f}s",
                                                std::chrono::duration<double>(timeout).count())));
  if (!*connected) co_return fail(std::move(*connected).error());
  co_return DesktopSession(std::shared_ptr<State>(new State(std::move(*connected).value()), State::Release{}));
}

template <class Op>
auto DesktopSession::locked(Op op) const {
  using R = typename std::invoke_result_t<Op, RfbConnection&>::value_type;
  return [](std::shared_ptr<State> s, Op op) -> asio::awaitable<R> {
    CVT_CO_TRY(s->usable_here());
    auto guard = co_await s->mutex.lock();
    // Asked of the connection rather than marked by the screenshot that
    // stopped: a cancellation may end that one with an exception, past
    // any code of its own.
    if (s->rfb.inside_message()) co_return fail(SdkError::client(std::string(kBrokenSession)));
    co_return co_await on_executor(s->rfb.tunnel().executor(), op(s->rfb));
  }(state_, std::move(op));
}

asio::awaitable<SdkResult<std::vector<std::uint8_t>>> DesktopSession::screenshot_png(
    std::chrono::nanoseconds timeout) const {
  return locked([timeout](RfbConnection& c) { return c.capture_png(timeout); });
}

asio::awaitable<SdkResult<void>> DesktopSession::close() const {
  // Closing needs no position in the server's stream: a broken session
  // closes too.
  CVT_CO_TRY(state_->usable_here());
  auto guard = co_await state_->mutex.lock();
  co_return co_await on_executor(state_->rfb.tunnel().executor(), state_->rfb.tunnel().close());
}

asio::awaitable<SdkResult<std::pair<std::uint16_t, std::uint16_t>>> DesktopSession::dimensions() const {
  CVT_CO_TRY(state_->usable_here());
  auto guard = co_await state_->mutex.lock();
  co_return std::pair{state_->rfb.width(), state_->rfb.height()};
}

asio::awaitable<SdkResult<void>> DesktopSession::move_mouse(std::uint16_t x, std::uint16_t y) const {
  return locked([x, y](RfbConnection& c) { return c.move_pointer(x, y); });
}

asio::awaitable<SdkResult<void>> DesktopSession::mouse_press(std::string button, std::optional<std::uint16_t> x,
                                                             std::optional<std::uint16_t> y) const {
  return locked([b = std::move(button), x, y](RfbConnection& c) { return c.press_button(b, x, y); });
}

asio::awaitable<SdkResult<void>> DesktopSession::mouse_release(std::string button, std::optional<std::uint16_t> x,
                                                               std::optional<std::uint16_t> y) const {
  return locked([b = std::move(button), x, y](RfbConnection& c) { return c.release_button(b, x, y); });
}

asio::awaitable<SdkResult<void>> DesktopSession::click(std::string button, std::optional<std::uint16_t> x,
                                                       std::optional<std::uint16_t> y) const {
  return locked([b = std::move(button), x, y](RfbConnection& c) { return c.click(b, x, y); });
}

asio::awaitable<SdkResult<void>> DesktopSession::double_click(std::string button, std::optional<std::uint16_t> x,
                                                              std::optional<std::uint16_t> y,
                                                              std::chrono::milliseconds delay) const {
  return locked([b = std::move(button), x, y, delay](RfbConnection& c) -> asio::awaitable<SdkResult<void>> {
    CVT_CO_TRY(co_await c.click(b, x, y));
    if (delay.count() > 0) {
      // A pause past the clock's range waits without end, as asked.
      asio::steady_timer pause(co_await asio::this_coro::executor, deadline_after(delay));
      co_await pause.async_wait(use_tuple);
    }
    co_return co_await c.click(b, std::nullopt, std::nullopt);
  });
}

asio::awaitable<SdkResult<void>> DesktopSession::scroll(std::int32_t steps, std::optional<std::uint16_t> x,
                                                        std::optional<std::uint16_t> y) const {
  return locked([steps, x, y](RfbConnection& c) { return c.scroll(steps, x, y); });
}

asio::awaitable<SdkResult<void>> DesktopSession::key_down(std::string key) const {
  return locked([k = std::move(key)](RfbConnection& c) { return c.key_event(k, true); });
}

asio::awaitable<SdkResult<void>> DesktopSession::key_up(std::string key) const {
  return locked([k = std::move(key)](RfbConnection& c) { return c.key_event(k, false); });
}

asio::awaitable<SdkResult<void>> DesktopSession::press(std::vector<std::string> keys) const {
  return locked([k = std::move(keys)](RfbConnection& c) { return c.press(k); });
}

asio::awaitable<SdkResult<void>> DesktopSession::type_text(std::string text) const {
  return locked([t = std::move(text)](RfbConnection& c) { return c.type_text(t); });
}

}  // namespace corvinthal::desktop
