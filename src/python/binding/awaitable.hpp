#pragma once
// The awaitable driver and the asyncio bridge.
//
// An `_async` method returns at once an asyncio future of the caller's
// running loop; its operation runs as a task on the shared runtime (on a
// strand of its own, so that a cancellation can be delivered between its
// steps). A loop has at most one job scheduled that completes its finished
// calls, a short slice per turn: the loop converts each outcome to Python
// and sets its future (not in the context variables copied at the call,
// which travel with the task only). A call that finishes while its loop's
// job is scheduled joins that job; otherwise a thread of the runtime's
// blocking pool, which alone takes the interpreter lock, schedules a job
// with call_soon_threadsafe. Runtime worker threads never take the lock.
//
// Tasks are handed to the runtime in batches: a burst of calls costs the
// caller's thread one runtime wake-up, not one per call.
//
// Cancelling the future cancels the task at its next suspension point (a
// request in flight, a back-off timer), or keeps it from starting when it
// has not started yet; nothing is delivered afterwards.
// Once the interpreter is finalizing, outcomes are dropped without touching
// Python (their references are leaked rather than released without the lock).

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "python/binding/failure.hpp"
#include "python/binding/results.hpp"
#include "sdk/core/result.hpp"

namespace corvinthal::py {

namespace asio = boost::asio;

// The Python side of one awaitable call (see awaitable.cpp).
class AwaitableCall;

namespace detail {

// Steps of spawn_awaitable that do not depend on the result type.
std::shared_ptr<AwaitableCall> open_awaitable_call();  // nullptr: Python error set
PyObject* awaitable_future(const AwaitableCall& call);  // new reference
void set_awaitable_result(AwaitableCall& call, std::function<PyObject*()> build);
void set_awaitable_failure(AwaitableCall& call, Failure failure);
void spawn_awaitable_task(const std::shared_ptr<AwaitableCall>& call, asio::awaitable<void> task);

template <class T>
asio::awaitable<void> run_and_store(std::shared_ptr<AwaitableCall> call,
                                    asio::awaitable<Result<T, Failure>> op) {
  Result<T, Failure> r = co_await std::move(op);
  if (r.ok())
    set_awaitable_result(*call, [value = std::move(r).value()] { return build_result(value); });
  else
    set_awaitable_failure(*call, std::move(r).error());
}

}  // namespace detail

// With the interpreter lock held: creates the future on the running loop
// (the RuntimeError of get_running_loop when none runs), spawns `op` and
// returns the future. `op` is dropped unstarted when anything fails first.
template <class T>
PyObject* spawn_awaitable(asio::awaitable<Result<T, Failure>> op) {
  std::shared_ptr<AwaitableCall> call = detail::open_awaitable_call();
  if (!call) return nullptr;
  PyObject* future = detail::awaitable_future(*call);
  detail::spawn_awaitable_task(call, detail::run_and_store<T>(call, std::move(op)));
  return future;
}

}  // namespace corvinthal::py
