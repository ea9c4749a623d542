#pragma once
// Cleanups a build owes whatever its outcome (the builder sandbox's
// deletion): they must run after the build's task was cancelled too (Ctrl-C
// on a blocking call), yet end in bounded time, since the cancelled call
// waits for its task to end before it returns.

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "sdk/core/async/within.hpp"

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

}  // namespace corvinthal::images
