#pragma once
// The inbox and the slice jobs: outcomes are handed to a loop once per burst
// and completed there, on the loop's thread, a short slice per turn.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "python/binding/awaitable_call.hpp"
#include "python/binding/awaitable_detail.hpp"
#include "python/binding/fork_child.hpp"
#include "python/binding/loop_waker.hpp"

namespace corvinthal::py::detail {

// Outcomes of one loop's calls, waiting for that loop's thread. Their
// values are built there, a slice at a time between the loop's other
// callbacks: built on the delivering thread, a burst of outcomes would hold
// the interpreter lock, and so the loop, until the last was built, and each
// result would be freed on another thread than the one that made it.
//
// A loop has at most one slice job scheduled, and calls that end while it
// is scheduled join it straight from the thread they ended on; the others
// are queued on the loop's waker (see LoopWaker), or, on a loop without
// one, take the Python thread's road.
struct PendingOutcomes {
  // A job the child of a fork inherits holds calls of the parent's, whose
  // futures the fork ended, and a queue the parent's workers wrote: the
  // child leaves it alone.
  bool ours() const { return generation == this_process(); }
  std::uint64_t generation = this_process();
  PyObject* loop;                                       // kept alive by the job's arguments
  std::vector<std::shared_ptr<AwaitableCall>> arrived;  // under the inbox mutex
  std::vector<std::shared_ptr<AwaitableCall>> calls;    // the loop's thread only
  std::size_t next = 0;
  // The loop's thread only.
  std::size_t completed = 0;
  std::chrono::steady_clock::time_point last_outcome;
};

// The scheduled job of each loop that has one. Each process has its own:
// the child of a fork cannot use a mutex that a thread it lacks may hold.
using Spent = std::vector<std::function<PyObject*()>>;

struct Inbox {
  AdaptiveMutex mutex;
  // Changed only with the interpreter lock held as well, so that a thread
  // holding that lock may read it without the mutex.
  std::vector<PendingOutcomes*> scheduled;
  // Native data of outcomes already given to Python, which the slices of
  // a burst leave for the runtime's workers to free as they join (see
  // complete_slice_on_loop).
  Spent spent;

  std::vector<PendingOutcomes*>::iterator find(PyObject* loop) {
    return std::find_if(scheduled.begin(), scheduled.end(), [&](const PendingOutcomes* p) { return p->loop == loop; });
  }
  // Joins the loop's scheduled job; else, given `wake`, queues the call on
  // its loop's open waker, and sets `wake` to that waker when it must be
  // signalled (after the lock). False when the call is left to the caller.
  // `collect` takes what the slices left, to be freed after the lock.
  bool join(std::shared_ptr<AwaitableCall>& call, Spent* collect = nullptr,
            std::shared_ptr<LoopWaker>* wake = nullptr) {
    std::lock_guard lock(mutex);
    if (collect) collect->swap(spent);
    auto it = find(call->loop());
    if (it != scheduled.end()) {
      (*it)->arrived.push_back(std::move(call));
      return true;
    }
    std::shared_ptr<LoopWaker> waker = call->waker();
    if (!wake || !waker || !waker->open || !waker->ours()) return false;
    waker->queued.push_back(std::move(call));
    if (!std::exchange(waker->signalled, true)) *wake = std::move(waker);
    return true;
  }
  // What the slices left, for a thread that frees it after the lock.
  Spent take_spent() {
    Spent left;
    std::lock_guard lock(mutex);
    left.swap(spent);
    return left;
  }
  void unschedule(PendingOutcomes* pending) {
    std::lock_guard lock(mutex);
    unschedule_locked(pending);
  }
  void unschedule_locked(PendingOutcomes* pending) {
    auto it = std::find(scheduled.begin(), scheduled.end(), pending);
    if (it != scheduled.end()) scheduled.erase(it);
  }
};
extern Inbox* g_inbox;

// The job's hold let it go (lock held): outcomes never completed, because
// the loop closed first, are dropped.
void drop_pending(PendingOutcomes* pending);

// Runs on the loop's thread: (loop, hold of its PendingOutcomes). Each call
// completes in its own context.
PyObject* complete_slice_on_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs);

// With the lock held: makes `pending` its loop's scheduled job, held by
// `job` (see LoopHold), whose dropping unschedules the job and releases its
// calls. False with the Python error set when it cannot be.
bool open_slice_job(std::unique_ptr<PendingOutcomes> pending, Ref& job);

// With the lock held: makes `pending` its loop's scheduled job (see
// open_slice_job), put on the loop with `schedule` (call_soon on the loop's
// own thread, call_soon_threadsafe elsewhere). False with the Python error
// set when it cannot be; `job` then holds the job until the caller has
// dealt with the error.
bool schedule_slice_job(std::unique_ptr<PendingOutcomes> pending, PyObject* schedule, Ref& job);

// With the lock held, on the loop's thread, as a call is made: the loop gets
// a slice job now unless it has one, so that the outcomes of calls that end
// while their loop's thread is still making calls (the rest of a burst, in
// the same turn) join it, and none has to take the interpreter lock from the
// thread that makes them. A job that finds nothing to complete at its turn
// ends at once; outcomes after that are delivered as usual.
bool expect_outcomes(AwaitableCall& call);

}  // namespace corvinthal::py::detail
