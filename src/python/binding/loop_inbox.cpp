// The slice jobs: each loop's outcomes are completed on its own thread, a
// short slice per turn, by one job at a time that calls ending meanwhile join.

#include "python/binding/loop_inbox.hpp"

#include <pthread.h>

#include <iterator>

#include "python/binding/loop_hold.hpp"
#include "python/binding/panic.hpp"

namespace corvinthal::py::detail {

Inbox* g_inbox = new Inbox;

namespace {

[[maybe_unused]] const int g_inbox_after_fork = ::pthread_atfork(nullptr, nullptr, [] { g_inbox = new Inbox; });

// How long one slice may hold the loop before the rest waits for its next
// turn.
constexpr auto kSliceTime = std::chrono::microseconds(200);
// How long a job that has completed several calls and finds nothing left
// stays scheduled after its last outcome, taking the loop's next turns,
// for the calls still ending to join. Outcomes of a burst come some tens of
// microseconds apart: without it, the job would end between most of them
// and each next one would cost a wake-up of the loop (see LoopWaker), or,
// on a loop without a waker, a Python-thread hop and two interpreter-lock
// hand-overs with the loop. A job of one outcome (calls awaited one after
// another) ends at once: its loop would only spin.
constexpr auto kLinger = std::chrono::microseconds(250);

PyObject* complete_slice_fn();

}  // namespace

void drop_pending(PendingOutcomes* pending) {
  if (!pending->ours()) return;  // leaked (see PendingOutcomes)
  g_inbox->unschedule(pending);  // nothing joins it any more
  for (std::size_t i = pending->next; i < pending->calls.size(); ++i) pending->calls[i]->release_python();
  for (const auto& call : pending->arrived) call->release_python();
  delete pending;
  // A job dropped while it lingered leaves no outcome data behind for calls
  // that may never come.
  g_inbox->take_spent();
}

PyObject* complete_slice_on_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  LoopHold* hold = nargs == 2 ? hold_of(args[1]) : nullptr;
  if (!hold) {
    PyErr_SetString(PyExc_TypeError, "expected (loop, outcomes)");
    return nullptr;
  }
  PendingOutcomes* pending = hold->pending;
  // Dropped by the collector meanwhile, or inherited (see PendingOutcomes).
  if (!pending || !pending->ours()) Py_RETURN_NONE;
  const auto until = std::chrono::steady_clock::now() + kSliceTime;
  auto& calls = pending->calls;
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(pending->next));
  pending->next = 0;
  bool ended = false;
  Spent spent;
  for (;;) {
    if (pending->next == calls.size()) {
      calls.clear();
      pending->next = 0;
      Inbox& inbox = *g_inbox;
      std::lock_guard lock(inbox.mutex);
      if (pending->arrived.empty()) {
        if (pending->completed > 1 && std::chrono::steady_clock::now() - pending->last_outcome < kLinger)
          break;  // the next turn looks again
        inbox.unschedule_locked(pending);  // calls that end from now on need a job of their own
        ended = true;
        break;
      }
      calls.swap(pending->arrived);
    }
    std::shared_ptr<AwaitableCall> call = std::move(calls[pending->next++]);
    try {
      call->complete_on_loop(spent);
    } catch (...) {  // nothing may escape into the loop
      raise_current_exception();
      PyErr_PrintEx(0);
    }
    call->release_python();
    ++pending->completed;
    pending->last_outcome = std::chrono::steady_clock::now();
    if (pending->last_outcome >= until) break;
  }
  // The outcomes' native data was made on the runtime's workers. Freed
  // here, it would make the loop wait for their malloc arenas; handed to
  // them with a post, for their queue's lock and a wake-up, each of which
  // held the loop for milliseconds under load. During a burst the workers
  // take it as they join; once the job ends it is freed here, with what
  // the burst's other slices left, so that nothing large waits for calls
  // that may never come.
  if (ended) {
    g_inbox->take_spent();
  } else if (!spent.empty()) {
    std::lock_guard lock(g_inbox->mutex);
    Spent& kept = g_inbox->spent;
    if (kept.empty())
      kept.swap(spent);
    else
      kept.insert(kept.end(), std::make_move_iterator(spent.begin()), std::make_move_iterator(spent.end()));
  }
  if (!ended) {
    PyObject* name = interned(g_str_call_soon, "call_soon");
    Ref r(name ? PyObject_CallMethodObjArgs(args[0], name, complete_slice_fn(), args[0], args[1], nullptr)
               : nullptr);
    if (!r) return nullptr;  // the loop reports it; the hold drops the rest
  }
  Py_RETURN_NONE;
}

namespace {

PyMethodDef g_complete_slice_def = {"_cloud_sdk_complete_slice", as_cfunction(complete_slice_on_loop),
                                    METH_FASTCALL, nullptr};
PyObject* g_complete_slice = nullptr;

PyObject* complete_slice_fn() {
  if (!g_complete_slice) g_complete_slice = PyCFunction_NewEx(&g_complete_slice_def, nullptr, nullptr);
  return g_complete_slice;
}

}  // namespace

bool open_slice_job(std::unique_ptr<PendingOutcomes> pending, Ref& job) {
  job = Ref(complete_slice_fn() ? new_hold(nullptr, pending.get()) : nullptr);
  if (!job) {
    for (const auto& call : pending->calls) call->release_python();
    return false;
  }
  pending.release();  // the hold's now
  std::lock_guard lock(g_inbox->mutex);
  g_inbox->scheduled.push_back(hold_of(job.get())->pending);
  return true;
}

bool schedule_slice_job(std::unique_ptr<PendingOutcomes> pending, PyObject* schedule, Ref& job) {
  PyObject* loop = pending->loop;
  if (!schedule) {
    for (const auto& call : pending->calls) call->release_python();
    return false;
  }
  if (!open_slice_job(std::move(pending), job)) return false;
  // The loop stays alive while the job's arguments hold it.
  Ref r(PyObject_CallMethodObjArgs(loop, schedule, complete_slice_fn(), loop, job.get(), nullptr));
  return static_cast<bool>(r);
}

bool expect_outcomes(AwaitableCall& call) {
  PyObject* loop = call.loop();
  call.set_waker(waker_of(loop));
  // Read without the inbox's mutex, which the workers take for every
  // outcome: the list changes only with the interpreter lock held too.
  if (g_inbox->find(loop) != g_inbox->scheduled.end()) return true;
  auto pending = std::make_unique<PendingOutcomes>();
  pending->loop = loop;
  Ref job;
  return schedule_slice_job(std::move(pending), interned(g_str_call_soon, "call_soon"), job);
}

}  // namespace corvinthal::py::detail
