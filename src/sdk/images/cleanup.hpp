#pragma once
// Cleanups a build owes whatever its outcome (the builder sandbox's
// deletion): they must run after the build's task was cancelled too (Ctrl-C
// on a blocking call), yet end in bounded time, since the cancelled call
// waits for its task to end before it returns.

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/core/async/join.hpp"

namespace corvinthal::images {

namespace asio = boost::asio;

// Awaited right before a cleanup: the task's cancellation, past or to come,
// no longer stops its awaits (a cancelled task otherwise ends at its next
// await, before anything is sent). Only for the end of a task: a
// cancellation that comes later is dropped, and the task's caller, which
// asked for it, is already waiting for the task to end.
inline auto shield_from_cancellation() {
  return asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });
}

// `work`'s result, or nothing when it has not ended within `limit` (it is
// then cancelled, and waited for).
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> work) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  // Named first: g++ 12 loses temporaries made inside a co_await operand.
  auto wrapped = join_detail::optional_of(std::move(work));
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(wrapped), asio::deferred),
                                                       timer.async_wait(asio::deferred));
  auto [order, error, result, expired] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)expired;
  if (order[0] != 0) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::move(result);
}

}  // namespace corvinthal::images
