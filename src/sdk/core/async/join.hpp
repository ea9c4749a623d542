#pragma once
// Two operations of one task at once, where either failure decides the
// outcome: the first failure ends the join at once and cancels the other
// operation (its answer could no longer change anything).

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sdk/core/error.hpp"

namespace corvinthal {

namespace asio = boost::asio;

namespace join_detail {
// co_spawn needs a result it can default-make for a task that threw.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}
}  // namespace join_detail

// Both results, or the first failure in the order the two ended.
template <class A, class B>
asio::awaitable<SdkResult<std::pair<A, B>>> join_or_first_failure(asio::awaitable<SdkResult<A>> a,
                                                                  asio::awaitable<SdkResult<B>> b) {
  auto ex = co_await asio::this_coro::executor;
  auto first_failure = [](const std::exception_ptr& e, const auto& result) {
    return e || !result || !*result ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  };
  auto [order, a_error, a_result, b_error, b_result] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, join_detail::optional_of(std::move(a)), asio::deferred),
          asio::co_spawn(ex, join_detail::optional_of(std::move(b)), asio::deferred))
          .async_wait(first_failure, asio::use_awaitable);
  for (std::size_t which : order) {
    const std::exception_ptr& e = which == 0 ? a_error : b_error;
    if (e) std::rethrow_exception(e);
    if (which == 0 && !*a_result) co_return fail(std::move(*a_result).error());
    if (which == 1 && !*b_result) co_return fail(std::move(*b_result).error());
  }
  co_return std::pair<A, B>(std::move(**a_result), std::move(**b_result));
}

}  // namespace corvinthal
