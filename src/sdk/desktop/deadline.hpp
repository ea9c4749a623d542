#pragma once
// The desktop's time limits: an operation raced against a deadline on the
// caller's executor. Internal to the desktop.

#include <chrono>
#include <new>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/core/durations.hpp"
#include "sdk/core/error.hpp"

namespace corvinthal::desktop::detail {

namespace asio = boost::asio;
using DeadlineClock = std::chrono::steady_clock;

inline SdkError out_of_memory() { return SdkError::client("out of memory in the desktop session"); }

// A failed allocation inside `op` as its error. Left an exception, it
// would count as a lost race and the caller would wait for the deadline,
// then report a timeout.
template <class T>
asio::awaitable<SdkResult<T>> allocation_failure_as_error(asio::awaitable<SdkResult<T>> op) {
  try {
    co_return co_await std::move(op);
  } catch (const std::bad_alloc&) {
    co_return fail(out_of_memory());
  }
}

// op's result, or nullopt when the deadline passed first: op is then
// cancelled where it waits, and has ended when this returns.
template <class T>
asio::awaitable<std::optional<SdkResult<T>>> before_deadline(asio::awaitable<SdkResult<T>> op,
                                                             DeadlineClock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto guarded = allocation_failure_as_error(std::move(op));
  auto raced = co_await (std::move(guarded) || timer.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

}  // namespace corvinthal::desktop::detail
