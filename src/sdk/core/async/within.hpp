#pragma once
// An operation raced against a time limit: for peers that accept a
// connection and then say nothing, and for cleanups that must end in
// bounded time.

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/core/async/join.hpp"
#include "sdk/core/durations.hpp"

namespace corvinthal {

namespace asio = boost::asio;

// `op`'s result, or nothing when `limit` passes first. Either way the loser
// has been cancelled and has ended when this returns, so `op` may borrow
// from its caller. An exception of `op` is rethrown as soon as it ends.
// A limit too long for the clock never passes: it is taken in its own unit,
// since converting a long one to the timer's nanoseconds would wrap.
template <class T, class Rep, class Period>
asio::awaitable<std::optional<T>> within(std::chrono::duration<Rep, Period> limit, asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline_after(limit));
  // Named first: g++ 12 loses temporaries made inside a co_await operand.
  auto wrapped = join_detail::optional_of(std::move(op));
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(wrapped), asio::deferred),
                                                       timer.async_wait(asio::deferred));
  auto [order, error, result, expired] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)expired;
  if (order[0] != 0) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::move(result);
}

}  // namespace corvinthal
