#pragma once
// Runs an awaitable on another executor (a strand that owns an I/O object)
// and resumes the caller on its own with the result. Cancellation of the
// caller reaches the awaitable; its exceptions reach the caller.

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvinthal {

namespace detail {

// The result travels through `out`: co_spawn's completion would need a
// default-constructible value, which results are not.
template <class T>
boost::asio::awaitable<void> deliver_into(std::optional<T>& out, boost::asio::awaitable<T> op) {
  out.emplace(co_await std::move(op));
}

}  // namespace detail

template <class T>
boost::asio::awaitable<T> on_executor(boost::asio::any_io_executor ex, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  co_await boost::asio::co_spawn(std::move(ex), detail::deliver_into(out, std::move(op)),
                                 boost::asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace corvinthal
