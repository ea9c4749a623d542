#include "function_agent/runtime/embedded_runtime.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "function_agent/common/json_logger.hpp"

namespace corvinthal::function_agent {

namespace asio = boost::asio;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

namespace {

enum class Sent : unsigned char { Delivered, Closed, TimedOut };

asio::awaitable<asio::steady_timer> timer_until(std::optional<EmbeddedRuntime::Clock::time_point> deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline.value_or(EmbeddedRuntime::Clock::time_point::max()));
  co_return timer;
}

// One send bounded by a deadline. Whether the value went in is the send's
// own word: a send that completed just as the deadline passed still counts.
asio::awaitable<Sent> send_until(RuntimeInputChannel::Sender& sender, EmbeddedAgentInput input,
                                 std::optional<EmbeddedRuntime::Clock::time_point> deadline) {
  switch (sender.try_send(input)) {
    case TrySend::Sent:
      co_return Sent::Delivered;
    case TrySend::Closed:
      co_return Sent::Closed;
    case TrySend::Full:
      break;
  }
  asio::steady_timer timer = co_await timer_until(deadline);
  auto [order, send_error, delivered, timer_error] =
      co_await make_parallel_group(sender.async_send(std::move(input), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  if (send_error) co_return Sent::TimedOut;
  co_return delivered ? Sent::Delivered : Sent::Closed;
}

}  // namespace

asio::awaitable<Result<void, AgentError>> EmbeddedRuntime::deliver_input(EmbeddedAgentInput input,
                                                                         Millis timeout) {
  // Arguments are named before the co_await: g++ 12 mishandles some
  // temporaries in the argument list of an awaited call.
  const auto deadline = deadline_after(timeout);
  const Sent sent = co_await send_until(inputs_, std::move(input), deadline);
  switch (sent) {
    case Sent::Delivered:
      co_return Result<void, AgentError>();
    case Sent::Closed:
      co_return fail(AgentError(std::string(kRuntimeStopped)));
    case Sent::TimedOut:
      break;
  }
  co_return fail(AgentError(std::string(kDeliveryTimedOut)));
}

asio::awaitable<void> EmbeddedRuntime::shutdown_gracefully(EmbeddedRuntime runtime, Millis timeout) {
  using logging::kAgentTarget;
  const auto deadline = deadline_after(timeout);
  EmbeddedAgentInput shutdown(AgentShutdown{});
  const Sent sent = co_await send_until(runtime.inputs_, std::move(shutdown), deadline);
  if (sent == Sent::Closed)
    logging::warn(kAgentTarget, "could not deliver graceful shutdown to embedded function runtime",
                  {{"error", "channel closed"}});
  else if (sent == Sent::TimedOut)
    logging::warn(kAgentTarget, "embedded function runtime input queue did not drain before shutdown deadline");

  // The driver sees the queue end after the inputs already in it.
  runtime.inputs_.close();
  // A cancelled driver must not go on to hand Python an input it was
  // blocked on once Python makes room: the cancellation is in before
  // anything else happens here.
  if (sent != Sent::Delivered) co_await runtime.driver_.async_abort(asio::use_awaitable);

  asio::steady_timer timer = co_await timer_until(deadline);
  auto [order, join_error, timer_error] =
      co_await make_parallel_group(runtime.driver_.async_join(asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  if (join_error) {
    co_await runtime.driver_.async_abort(asio::use_awaitable);
    logging::warn(kAgentTarget, "embedded function runtime did not stop before shutdown deadline");
  }
}

}  // namespace corvinthal::function_agent
