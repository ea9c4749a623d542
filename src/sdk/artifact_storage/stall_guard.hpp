#pragma once
// An exchange step raced against a time limit: for peers that accept a
// connection and then say nothing.

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/core/async/join.hpp"

namespace corvinthal::artifact_storage {

namespace asio = boost::asio;

// `op`'s result, or nothing once `limit` passes first. Either way the loser
// has been stopped and has ended when this returns, so `op` may borrow from
// its caller.
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::nanoseconds limit, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The race spawns its operands, whose results must be default constructible.
  auto result = join_detail::optional_of(std::move(op));
  auto expiry = timer.async_wait(asio::use_awaitable);
  auto raced = co_await (std::move(result) || std::move(expiry));
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

}  // namespace corvinthal::artifact_storage
