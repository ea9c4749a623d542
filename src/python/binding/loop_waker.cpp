// The loop's waker: an eventfd each loop watches with add_reader, written by
// the runtime's workers without the interpreter lock, so that an outcome
// reaches its loop without a Python thread in between. Here too is the road
// that a loop without a waker keeps: the thread kept for Python work
// schedules the loop's slice job with call_soon_threadsafe.

#include "python/binding/loop_waker.hpp"

#include <sys/eventfd.h>

#include <algorithm>
#include <iterator>
#include <mutex>

#include <boost/asio/post.hpp>

#include "python/binding/awaitable_call.hpp"
#include "python/binding/awaitable_detail.hpp"
#include "python/binding/loop_hold.hpp"
#include "python/binding/loop_inbox.hpp"
#include "python/binding/python_thread.hpp"

namespace corvinthal::py {

namespace detail {

std::vector<std::pair<PyObject*, std::shared_ptr<LoopWaker>>>* g_wakers =
    new std::vector<std::pair<PyObject*, std::shared_ptr<LoopWaker>>>;

namespace {

// With the lock held: the loop types that refused a waker. Few: searched in
// order.
std::vector<PyObject*>* g_wakerless_types = new std::vector<PyObject*>;
PyObject* g_str_add_reader = nullptr;
PyObject* g_str_run = nullptr;
PyObject* g_context_type = nullptr;

}  // namespace

void close_waker(std::shared_ptr<LoopWaker> waker) {
  auto& all = *g_wakers;
  all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& e) { return e.second == waker; }), all.end());
  if (!waker->ours()) return;  // the parent's, which this child leaves alone
  std::vector<std::shared_ptr<AwaitableCall>> dropped;
  {
    std::lock_guard lock(g_inbox->mutex);
    waker->open = false;
    dropped.swap(waker->queued);
  }
  for (const auto& call : dropped) call->release_python();
}

namespace {

// The reader, on the loop's thread: (loop, hold of the waker). The queued
// calls join the loop's job, or become one whose first slice runs now.
PyObject* waker_ready(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  LoopHold* hold = nargs == 2 ? hold_of(args[1]) : nullptr;
  if (!hold) {
    PyErr_SetString(PyExc_TypeError, "expected (loop, waker)");
    return nullptr;
  }
  // Closed by the collector meanwhile, or a wake-up of the parent's, left
  // for it.
  if (!hold->waker || !hold->waker->ours()) Py_RETURN_NONE;
  LoopWaker& waker = *hold->waker;
  waker.drain();
  PyObject* loop = args[0];
  auto pending = std::make_unique<PendingOutcomes>();
  pending->loop = loop;
  {
    std::lock_guard lock(g_inbox->mutex);
    waker.signalled = false;
    auto it = g_inbox->find(loop);
    if (it != g_inbox->scheduled.end()) {
      auto& arrived = (*it)->arrived;
      arrived.insert(arrived.end(), std::make_move_iterator(waker.queued.begin()),
                     std::make_move_iterator(waker.queued.end()));
      waker.queued.clear();
      Py_RETURN_NONE;
    }
    pending->calls.swap(waker.queued);
  }
  if (pending->calls.empty()) Py_RETURN_NONE;
  Ref job;
  if (!open_slice_job(std::move(pending), job)) return nullptr;
  PyObject* slice_args[] = {loop, job.get()};
  return complete_slice_on_loop(nullptr, slice_args, 2);
}

PyMethodDef g_waker_ready_def = {"_cloud_sdk_wake_loop", as_cfunction(waker_ready), METH_FASTCALL, nullptr};
PyObject* g_waker_ready = nullptr;

}  // namespace

std::shared_ptr<LoopWaker> waker_of(PyObject* loop) {
  for (const auto& [seen, waker] : *g_wakers)
    if (seen == loop) return waker->ours() ? waker : nullptr;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(loop));
  if (std::find(g_wakerless_types->begin(), g_wakerless_types->end(), type) != g_wakerless_types->end())
    return nullptr;
  if (!g_waker_ready) g_waker_ready = PyCFunction_NewEx(&g_waker_ready_def, nullptr, nullptr);
  PyObject* add_reader = interned(g_str_add_reader, "add_reader");
  if (!g_waker_ready || !add_reader) {
    PyErr_Clear();
    return nullptr;
  }
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  std::shared_ptr<LoopWaker> waker;
  try {
    waker = std::allocate_shared<LoopWaker>(MadeHere<LoopWaker>(), fd);
    g_wakers->emplace_back(loop, waker);  // the hold, as it goes, takes it out
  } catch (...) {
    if (!waker) ::close(fd);
    return nullptr;
  }
  Ref hold(new_hold(waker, nullptr));
  if (!hold) {
    PyErr_Clear();
    g_wakers->pop_back();
    return nullptr;
  }
  // Registered from an empty context, which the reader then runs in: the
  // context of the loop's first call would otherwise be kept, and its
  // variables seen by the completions, for the loop's life.
  PyObject* context_type = module_function(g_context_type, "contextvars", "Context");
  Ref context(context_type ? PyObject_CallNoArgs(context_type) : nullptr);
  Ref bound(context ? PyObject_GetAttr(loop, add_reader) : nullptr);
  Ref fd_number(bound ? PyLong_FromLong(fd) : nullptr);
  PyObject* run = interned(g_str_run, "run");
  Ref added(fd_number && run ? PyObject_CallMethodObjArgs(context.get(), run, bound.get(), fd_number.get(),
                                                          g_waker_ready, loop, hold.get(), nullptr)
                             : nullptr);
  if (!added) {
    // add_reader missing, or refused (NotImplementedError): the hold, as it
    // goes, takes the entry out.
    const bool refused = !PyErr_ExceptionMatches(PyExc_MemoryError);
    PyErr_Clear();
    if (refused) g_wakerless_types->push_back(Py_NewRef(type));
    return nullptr;
  }
  return waker;
}

// -- loops without a waker: the Python thread's road --------------------------

namespace {

PyObject* g_str_call_soon_threadsafe = nullptr;
PyObject* g_str_is_closed = nullptr;
PyObject* g_str_is_running = nullptr;

// Calls handed from any thread to one job at a time: the job is posted when
// the batch goes from empty to non-empty, and takes every call queued by the
// time it runs.
class CallBatch {
 public:
  // True when the caller must post the job.
  bool add(std::shared_ptr<AwaitableCall> call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return !std::exchange(scheduled_, true);
  }

  // In the job, which ends with this take.
  std::vector<std::shared_ptr<AwaitableCall>> take() {
    std::vector<std::shared_ptr<AwaitableCall>> batch;
    std::lock_guard lock(mutex_);
    batch.swap(calls_);
    scheduled_ = false;
    return batch;
  }

 private:
  AdaptiveMutex mutex_;
  std::vector<std::shared_ptr<AwaitableCall>> calls_;
  bool scheduled_ = false;
};

// Completed calls of loops that have neither a slice job scheduled nor a
// waker, waiting for the interpreter lock. One job at a time, on the thread
// kept for Python work, takes the lock for all of them and schedules each
// loop's job with one call_soon_threadsafe.
//
// The batch lives until its process ends; the child of a fork gets a new
// one, since the parent's may be locked or marked scheduled by threads it
// lacks.
CallBatch* g_deliveries = new CallBatch;
[[maybe_unused]] const int g_deliveries_after_fork =
    ::pthread_atfork(nullptr, nullptr, [] { g_deliveries = new CallBatch; });

CallBatch& deliveries() { return *g_deliveries; }

// With the lock held, after call_soon_threadsafe failed: a loop closed with
// calls still pending (asyncio.run returned without awaiting them) wants
// nothing more, so its outcomes are dropped without a word.
void report_undeliverable(PyObject* loop) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* name = interned(g_str_is_closed, "is_closed");
  Ref closed(name ? PyObject_CallMethodObjArgs(loop, name, nullptr) : nullptr);
  const bool dropped = closed && PyObject_IsTrue(closed.get()) == 1;
  PyErr_Clear();
  if (dropped) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return;
  }
  PyErr_Restore(type, value, traceback);
  PyErr_PrintEx(0);
}

// With the lock held: 1 when `loop` runs, 0 when not, and 1 when asking
// raised (it is then treated as running).
int loop_running(PyObject* loop) {
  PyObject* name = interned(g_str_is_running, "is_running");
  Ref running(name ? PyObject_CallMethodObjArgs(loop, name, nullptr) : nullptr);
  const int truth = running ? PyObject_IsTrue(running.get()) : -1;
  if (truth < 0) PyErr_Clear();
  return truth == 0 ? 0 : 1;
}

PyObject* wake_only(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyMethodDef g_wake_only_def = {"_cloud_sdk_wake", as_cfunction(wake_only), METH_NOARGS, nullptr};
PyObject* g_wake_only = nullptr;

// With the lock held, off the loop's thread: puts `pending` on its loop.
// A running loop may be waiting for its selector: call_soon_threadsafe
// wakes it, with a write to the loop's own socket that lets go of the
// interpreter lock, and so raced the loop's thread closing that socket when
// the loop had stopped (asyncio.run closing a loop on calls still pending).
// A loop that is not running needs no wake-up: it takes its ready callbacks
// first when it runs again, so call_soon serves. The lock can still pass to
// the loop's thread inside call_soon's Python code, so a loop found running
// afterwards is woken, lest it sleep past the job.
bool schedule_from_elsewhere(std::unique_ptr<PendingOutcomes> pending, Ref& job) {
  PyObject* loop = pending->loop;
  if (loop_running(loop))
    return schedule_slice_job(std::move(pending), interned(g_str_call_soon_threadsafe, "call_soon_threadsafe"), job);
  if (!schedule_slice_job(std::move(pending), interned(g_str_call_soon, "call_soon"), job)) return false;
  if (!loop_running(loop)) return true;
  if (!g_wake_only) g_wake_only = PyCFunction_NewEx(&g_wake_only_def, nullptr, nullptr);
  PyObject* name = interned(g_str_call_soon_threadsafe, "call_soon_threadsafe");
  Ref woken(g_wake_only && name ? PyObject_CallMethodObjArgs(loop, name, g_wake_only, nullptr) : nullptr);
  if (!woken) PyErr_Clear();  // closed meanwhile: the job is dropped with the loop's callbacks
  return true;
}

// With the lock held: each loop without a job gets one, with one
// call_soon_threadsafe (or call_soon: see schedule_from_elsewhere).
void deliver_batch(std::vector<std::shared_ptr<AwaitableCall>> batch) {
  // Few loops run at once: a list searched in order serves.
  std::vector<std::pair<PyObject*, std::unique_ptr<PendingOutcomes>>> per_loop;
  for (auto& call : batch) {
    if (g_inbox->join(call)) continue;  // a job was scheduled since
    auto it = std::find_if(per_loop.begin(), per_loop.end(), [&](const auto& e) { return e.first == call->loop(); });
    if (it == per_loop.end()) {
      it = per_loop.emplace(per_loop.end(), call->loop(), std::make_unique<PendingOutcomes>());
      it->second->loop = call->loop();
    }
    it->second->calls.push_back(std::move(call));
  }
  for (auto& [loop, pending] : per_loop) {
    Ref job;
    if (!schedule_from_elsewhere(std::move(pending), job)) report_undeliverable(loop);
  }
}

// On the thread kept for Python work (never a runtime pool's: see
// python_thread.hpp). The batch is taken once the lock is held: outcomes
// that arrive while this thread waits for it (another thread may keep it for
// a whole call) join this take instead of queueing further jobs.
void drain_deliveries() {
  // Finalizing: references deliberately leaked. Registered as Python work
  // so the exit hook waits for a batch that let go of the lock inside the
  // loop's wake-up call, instead of the interpreter ending this thread.
  if (!enter_python_work()) {
    deliveries().take();
    return;
  }
  PyGILState_STATE gil = PyGILState_Ensure();
  std::vector<std::shared_ptr<AwaitableCall>> batch = deliveries().take();
  if (!python_finalizing()) {
    deliver_batch(std::move(batch));
  } else {
    for (const auto& call : batch) call->release_python();
  }
  PyGILState_Release(gil);
  leave_python_work();
}

}  // namespace

}  // namespace detail

void AwaitableCall::enqueue_delivery(std::shared_ptr<AwaitableCall> call) {
  detail::Spent spent;  // freed here, on the runtime
  std::shared_ptr<LoopWaker> wake;
  if (detail::g_inbox->join(call, &spent, &wake)) {
    if (wake) wake->signal();
    return;
  }
  if (detail::deliveries().add(std::move(call)))
    asio::post(python_thread(), &detail::drain_deliveries);
}

}  // namespace corvinthal::py
