#pragma once
// The awaitable driver and the asyncio bridge.
//
// An `_async` method returns at once an asyncio future of the caller's
// running loop; its operation runs as a task on the shared runtime (on a
// strand of its own, so that a cancellation can be delivered between its
// steps). A loop has at most one job scheduled that completes its finished
// calls, a short slice per turn: the loop converts each outcome to Python
// and sets its future (in the slice's own context, not the caller's: the
// task runs no Python, so the caller's context variables are not copied
// for it). A call that finishes while its loop's
// job is scheduled joins that job; otherwise it is queued for the loop,
// whose own eventfd (watched with add_reader) the worker writes, and the
// loop's reader makes the job. On a loop that cannot watch a descriptor,
// the thread kept for Python work (python_thread.hpp) schedules the job
// with call_soon_threadsafe (call_soon on a loop that is not running, which
// needs no wake-up). Neither the runtime's workers nor its pools ever take
// the interpreter lock: a call that keeps it while it waits for their work
// must always be able to finish.
//
// A call's task is handed to the runtime when the call is made: the first
// call of a burst wakes a worker at once, and the calls made before that
// worker runs join its batch, so a burst costs a few runtime wake-ups, not
// one per call.
//
// Cancelling the future cancels the task at its next suspension point (a
// request in flight, a back-off timer), or keeps it from starting when it
// has not started yet; nothing is delivered afterwards.
//
// The child of a fork inherits the futures of calls whose tasks run on the
// parent's runtime, which it lacks: each that has not ended ends at the fork
// with the usage error of a client made before it, and nothing of the child
// reaches the parent's runtime, nor wakes it through the parent's loop
// wake-ups.
// Once the interpreter is finalizing, outcomes are dropped without touching
// Python (their references are leaked rather than released without the lock).
//
// The pieces, one a file: the call, its start and its future
// (awaitable_call), the inbox and the slice jobs (loop_inbox), the loop's
// waker and the call_soon_threadsafe road (loop_waker), what a loop holds of
// them (loop_hold), and the child of a fork (fork_child).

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

// The Python side of one awaitable call (see awaitable_call.hpp).
class AwaitableCall;

namespace detail {

// Builds a call's task once the call starts on the runtime. The calling
// thread only stores the operation's inputs: a burst of calls made on a
// loop then costs that loop little, and the task's memory is taken and
// given back on the runtime's threads instead of contending with them for
// the caller's.
class TaskMaker {
 public:
  virtual ~TaskMaker() = default;
  virtual asio::awaitable<void> make(std::shared_ptr<AwaitableCall> call) = 0;
};

// Steps of spawn_awaitable that do not depend on the result type.
// nullptr with the Python error set.
std::shared_ptr<AwaitableCall> open_awaitable_call(std::unique_ptr<TaskMaker> maker, const ExceptionMapper& errors);
PyObject* awaitable_future(const AwaitableCall& call);  // new reference
void set_awaitable_result(AwaitableCall& call, std::function<PyObject*()> build);
void set_awaitable_failure(AwaitableCall& call, Failure failure);
// False with the Python exception set (and the call's references released)
// when the task cannot be handed over.
bool spawn_awaitable_task(const std::shared_ptr<AwaitableCall>& call);

// g++ 12 gives a coroutine frame external linkage even for a T of internal
// linkage (GCC bug 101118) and then warns about its own frame.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
template <class T>
asio::awaitable<void> run_and_store(std::shared_ptr<AwaitableCall> call,
                                    asio::awaitable<Result<T, Failure>> op) {
  Result<T, Failure> r = co_await std::move(op);
  if (r.ok())
    set_awaitable_result(*call, [value = std::move(r).value()] { return build_result(value); });
  else
    set_awaitable_failure(*call, std::move(r).error());
}
#pragma GCC diagnostic pop

template <class T, class F>
class TaskMakerOf final : public TaskMaker {
 public:
  explicit TaskMakerOf(F make_op) : make_op_(std::move(make_op)) {}
  asio::awaitable<void> make(std::shared_ptr<AwaitableCall> call) override {
    return run_and_store<T>(std::move(call), std::move(make_op_)());
  }

 private:
  F make_op_;
};

}  // namespace detail

// With the interpreter lock held: creates the future on the running loop
// (the RuntimeError of get_running_loop when none runs), hands the call to
// the runtime and returns the future. `make_op` (which owns everything the
// operation needs) is called once, on the runtime, to make the operation
// when the call starts; it is dropped uncalled when anything fails first or
// the future is cancelled before the start. `errors` is the class's: in the
// child of a fork, a call made before it fails as the class's clients do.
template <class T, class F>
PyObject* spawn_awaitable(const ExceptionMapper& errors, F make_op) {
  std::shared_ptr<AwaitableCall> call =
      detail::open_awaitable_call(std::make_unique<detail::TaskMakerOf<T, F>>(std::move(make_op)), errors);
  if (!call) return nullptr;
  PyObject* future = detail::awaitable_future(*call);
  if (!detail::spawn_awaitable_task(call)) {
    Py_DECREF(future);
    return nullptr;
  }
  return future;
}

}  // namespace corvinthal::py
