#pragma once
// The call and its future: the Python side of one `_async` call, its start
// on the runtime, and the future (corvinthal._cloud_sdk.Future, or the
// loop's own with a done callback) whose cancel() cancels the call.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "python/binding/awaitable.hpp"
#include "python/binding/fork_child.hpp"

namespace corvinthal::py {

class StartQueue;
class LoopWaker;

class AwaitableCall : public std::enable_shared_from_this<AwaitableCall> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  AwaitableCall(std::unique_ptr<detail::TaskMaker> maker, const ExceptionMapper& errors)
      : errors_(&errors), maker_(std::move(maker)) {}
  // Python references are released after delivery with the lock held, or
  // leaked once the interpreter is finalizing; never here.
  ~AwaitableCall() = default;

  PyObject* future() const { return future_; }
  PyObject* loop() const { return loop_; }
  // False in the child of a fork taken after the call: its task runs on the
  // parent's runtime.
  bool ours() const { return generation_ == detail::this_process(); }

  // On the loop's thread: sets the future unless it was cancelled
  // meanwhile. A failure to set it goes to the loop's exception handler; an
  // outcome that could not be made is printed.
  //
  // The outcome's native data is moved to `spent` rather than freed here:
  // it was allocated on a runtime worker, and freeing it on the loop's
  // thread would contend for that worker's malloc arena.
  void complete_on_loop(std::vector<std::function<PyObject*()>>& spent);

  // Takes the reference.
  void set_loop(PyObject* loop) { loop_ = loop; }
  // Takes the reference.
  void set_future(PyObject* f) { future_ = f; }
  // Takes the reference.
  void set_done_callback(PyObject* callback) { done_callback_ = callback; }
  // The loop's waker (see LoopWaker), or none: set on the loop's thread
  // before the call is handed to the runtime, read by the worker it ends on.
  void set_waker(std::shared_ptr<LoopWaker> waker) { waker_ = std::move(waker); }
  const std::shared_ptr<LoopWaker>& waker() const { return waker_; }

  // With the lock held: after delivery, or when the call fails before its
  // task exists.
  void release_python() {
    if (future_) forget_future(future_);
    Py_CLEAR(done_callback_);
    Py_CLEAR(future_);
    Py_CLEAR(loop_);
  }

  // With the lock held, for the cycle collector (see LoopHold).
  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(loop_);
    Py_VISIT(future_);
    Py_VISIT(done_callback_);
    return 0;
  }

  // In the child of a fork taken after the call, with the lock held: the
  // call's task runs on the parent's runtime and nothing of it ever reaches
  // this process. Its future, unless done, fails now as a client made before
  // the fork fails in the child. The future may be of a loop whose thread
  // the child lacks (in debug mode such a loop refuses): it stays as it is.
  void end_in_child();

  void set_result(std::function<PyObject*()> build) { build_ = std::move(build); }
  void set_failure(Failure f) { failure_.emplace(std::move(f)); }

  // With the lock held, on the loop's thread: hands the call to the
  // runtime's workers. False with the Python exception set when the loop
  // cannot take the job that will complete it.
  bool spawn() { return enqueue_start(shared_from_this()); }

  // On a runtime worker, from a start batch. The strand is made here rather
  // than at the call, sparing the loop's thread an allocation and the strand
  // service's lock. The task starts on it, so that a cancellation that got
  // there first keeps it from starting at all and a later one finds its
  // slot bound.
  void start();

  // The done callback saw the future cancelled (loop thread, lock held).
  // Before the start, the flag alone keeps the task from starting: either
  // this sees `started_`, or the start sees the flag (both sequentially
  // consistent).
  void request_cancel();

 private:
  // Before the future is set by this call: it cannot be cancelled after
  // that, so its done callback would only cost the loop a scheduled
  // callback and a check that finds nothing to cancel. A failure is printed
  // and leaves the callback to run.
  void drop_done_callback();

  void start_on_strand();

  // The task could not be handed to the runtime (out of memory): the
  // future still gets an outcome.
  void fail_to_start();

  // On the strand, once the task has finished in any way.
  void on_task_end(std::exception_ptr e);

 private:
  static bool enqueue_start(std::shared_ptr<AwaitableCall> call);
  // Defined with the loops' wakers (loop_waker.cpp), the road it takes.
  static void enqueue_delivery(std::shared_ptr<AwaitableCall> call);
  static void forget_future(PyObject* future);

  const std::uint64_t generation_ = detail::this_process();
  const ExceptionMapper* errors_;
  PyObject* loop_ = nullptr;
  PyObject* future_ = nullptr;
  PyObject* done_callback_ = nullptr;  // holds this call: cleared by release_python
  std::shared_ptr<LoopWaker> waker_;
  std::optional<Strand> strand_;  // from the start on
  std::atomic<bool> started_{false};
  std::atomic<bool> cancel_asked_{false};
  asio::cancellation_signal cancel_;  // emitted on the strand only
  bool task_ended_ = false;           // strand only
  std::unique_ptr<detail::TaskMaker> maker_;  // until started
  // While queued to start (see StartQueue): the queue's link, and the
  // reference the queue holds.
  friend class StartQueue;
  AwaitableCall* next_start_ = nullptr;
  std::shared_ptr<AwaitableCall> queued_self_;
  std::function<PyObject*()> build_;
  std::optional<Failure> failure_;
};

namespace detail {

// The call of each future made for a call, from the call until its Python
// side is released: the module's futures find their call here when
// cancelled, and the child of a fork finds every call it inherited. Only
// with the lock held (a fork's child inherits it consistent: the forking
// thread holds the lock).
extern std::unordered_map<PyObject*, std::shared_ptr<AwaitableCall>>* g_future_calls;

}  // namespace detail

}  // namespace corvinthal::py
