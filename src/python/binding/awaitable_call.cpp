// The call and its future: what an `_async` call is on the Python side, how
// it starts on the runtime (calls wait on a lock-free list, the first of a
// burst posts the start job), and the future whose cancel() cancels it. The
// outcome goes to the loop through loop_inbox.cpp and loop_waker.cpp.

#include "python/binding/awaitable_call.hpp"

#include <pthread.h>

#include <algorithm>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "python/binding/awaitable_detail.hpp"
#include "python/binding/loop_inbox.hpp"
#include "python/binding/panic.hpp"
#include "python/binding/python_thread.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/http/http_engine.hpp"

namespace corvinthal::py {

using detail::g_future_calls;
using detail::interned;

namespace {

// Looked up once per process with the lock held and kept for its life.
PyObject* g_get_running_loop = nullptr;

PyObject* g_str_cancelled = nullptr;
PyObject* g_str_done = nullptr;
PyObject* g_str_set_result = nullptr;
PyObject* g_str_set_exception = nullptr;
PyObject* g_str_create_future = nullptr;
PyObject* g_str_add_done_callback = nullptr;
PyObject* g_str_remove_done_callback = nullptr;
PyObject* g_str_call_exception_handler = nullptr;

// future.cancelled(); an exception is printed and counts as not cancelled.
bool future_cancelled(PyObject* future) {
  PyObject* name = interned(g_str_cancelled, "cancelled");
  Ref r(name ? PyObject_CallMethodObjArgs(future, name, nullptr) : nullptr);
  const int truth = r ? PyObject_IsTrue(r.get()) : -1;
  if (truth < 0) {
    PyErr_PrintEx(0);
    return false;
  }
  return truth == 1;
}

// future.done(): 1 or 0, or -1 with the exception set.
int future_done(PyObject* future) {
  PyObject* name = interned(g_str_done, "done");
  Ref r(name ? PyObject_CallMethodObjArgs(future, name, nullptr) : nullptr);
  return r ? PyObject_IsTrue(r.get()) : -1;
}

// A failed completion is reported the way the loop reports a failed
// callback, and the others of its batch still run.
void report_to_loop(PyObject* loop, PyObject* future) {
  Ref exc = take_exception();
  PyObject* name = interned(g_str_call_exception_handler, "call_exception_handler");
  Ref context(PyDict_New());
  Ref message(PyUnicode_FromString("Exception in callback completing a _cloud_sdk future"));
  if (!exc || !name || !context || !message ||
      PyDict_SetItemString(context.get(), "message", message.get()) < 0 ||
      PyDict_SetItemString(context.get(), "exception", exc.get()) < 0 ||
      PyDict_SetItemString(context.get(), "future", future) < 0) {
    PyErr_PrintEx(0);
    return;
  }
  Ref r(PyObject_CallMethodObjArgs(loop, name, context.get(), nullptr));
  if (!r) PyErr_PrintEx(0);
}

}  // namespace

void AwaitableCall::complete_on_loop(std::vector<std::function<PyObject*()>>& spent) {
  // Cancelled, or completed some other way, since the call: setting it
  // would raise InvalidStateError, and nobody wants the outcome. A check
  // that raises is printed and counts as not done.
  const int done = future_done(future_);
  if (done < 0) PyErr_PrintEx(0);
  if (done > 0) {
    if (build_) spent.push_back(std::move(build_));
    return;
  }
  drop_done_callback();
  Ref value;
  bool failed = false;
  if (failure_) {
    value = Ref(failure_->make_exception());
    failed = true;
  } else if (build_) {
    value = Ref(build_());
  } else {
    value = Ref(Failure::panic("the operation ended without an outcome").make_exception());
    failed = true;
  }
  if (build_) spent.push_back(std::move(build_));
  build_ = nullptr;
  if (!value) {
    result_build_failed();
    value = take_exception();
    failed = true;
    if (!value) {
      PyErr_PrintEx(0);
      return;
    }
  }
  // In the slice's context, not the caller's: the future's callbacks
  // each run in the context they were added in.
  PyObject* name = failed ? interned(g_str_set_exception, "set_exception")
                          : interned(g_str_set_result, "set_result");
  Ref r(name ? PyObject_CallMethodObjArgs(future_, name, value.get(), nullptr) : nullptr);
  if (!r) report_to_loop(loop_, future_);
}

void AwaitableCall::end_in_child() {
  if (future_ && future_done(future_) == 0) {
    drop_done_callback();
    Ref e(Failure::mapped(*errors_, SdkError::http(http::forked_client_error())).make_exception());
    PyObject* name = interned(g_str_set_exception, "set_exception");
    Ref r(e && name ? PyObject_CallMethodObjArgs(future_, name, e.get(), nullptr) : nullptr);
  }
  PyErr_Clear();
  release_python();
}

void AwaitableCall::start() {
  try {
    strand_.emplace(asio::make_strand(runtime::Runtime::get().io()));
    started_.store(true);
    asio::dispatch(*strand_, [self = shared_from_this()] { self->start_on_strand(); });
  } catch (...) {
    fail_to_start();
  }
}

void AwaitableCall::request_cancel() {
  if (!ours()) return;  // the parent's runtime is not this process's to touch
  cancel_asked_.store(true);
  if (!started_.load()) return;
  asio::post(*strand_, [self = shared_from_this()] {
    if (!self->task_ended_) self->cancel_.emit(asio::cancellation_type::terminal);
  });
}

void AwaitableCall::drop_done_callback() {
  if (!done_callback_) return;
  PyObject* name = interned(g_str_remove_done_callback, "remove_done_callback");
  Ref r(name ? PyObject_CallMethodObjArgs(future_, name, done_callback_, nullptr) : nullptr);
  if (!r) PyErr_PrintEx(0);
}

void AwaitableCall::start_on_strand() {
  std::unique_ptr<detail::TaskMaker> maker = std::move(maker_);
  if (cancel_asked_.load() || !maker) {  // nothing sent; the cancelled future wants no outcome
    task_ended_ = true;
    enqueue_delivery(shared_from_this());
    return;
  }
  try {
    asio::co_spawn(*strand_, maker->make(shared_from_this()),
                   asio::bind_cancellation_slot(
                       cancel_.slot(), [self = shared_from_this()](std::exception_ptr e) {
                         self->on_task_end(e);
                       }));
  } catch (...) {
    fail_to_start();
  }
}

void AwaitableCall::fail_to_start() {
  if (!failure_) failure_.emplace(Failure::from_current_exception());
  enqueue_delivery(shared_from_this());
}

void AwaitableCall::on_task_end(std::exception_ptr e) {
  task_ended_ = true;
  if (e && !build_ && !failure_) {
    try {
      std::rethrow_exception(e);
    } catch (...) {
      failure_.emplace(Failure::from_current_exception());
    }
  }
  enqueue_delivery(shared_from_this());
}

// Calls that wait for a runtime worker to start them. A call starts when it
// is made, whether or not its future is awaited, and whatever the loop does
// next (it may be held by a blocking call, or never turn again). The first
// call of a burst wakes a worker at once, and that worker starts calls until
// it finds none left: a burst costs one wake-up.
//
// Lock-free, because the loop's thread pushes while the worker takes: with
// a mutex, each of a burst's calls could be put to sleep on it by the worker
// (and each such wait held the loop for microseconds). A stack the worker
// takes whole; its head is null while no job is posted, `running()` while
// the job runs and has taken everything pushed so far.
class StartQueue {
 public:
  // True when the caller must post the job.
  bool push(std::shared_ptr<AwaitableCall> call) {
    AwaitableCall* node = call.get();
    node->queued_self_ = std::move(call);
    AwaitableCall* old = head_.load(std::memory_order_relaxed);
    do {
      node->next_start_ = old;
    } while (!head_.compare_exchange_weak(old, node, std::memory_order_release, std::memory_order_relaxed));
    return old == nullptr;
  }

  // In the job: the calls pushed since its last take, as a list linked
  // through next_start_, oldest first, each holding itself through
  // queued_self_ (see start_list); null when the job must end (the next
  // push then posts another). Takes no memory, so that no call taken can be
  // lost to an allocation failure.
  AwaitableCall* take() {
    AwaitableCall* head = head_.load(std::memory_order_acquire);
    for (;;) {
      AwaitableCall* next = head == running() || head == nullptr ? nullptr : running();
      if (head_.compare_exchange_weak(head, next, std::memory_order_acq_rel, std::memory_order_acquire)) break;
    }
    AwaitableCall* oldest_first = nullptr;
    for (AwaitableCall* node = head; node != nullptr && node != running();) {
      AwaitableCall* next = node->next_start_;
      node->next_start_ = oldest_first;
      oldest_first = node;
      node = next;
    }
    return oldest_first;
  }

  // Starts each call of a list from take (or a piece of one).
  static void start_list(AwaitableCall* node) {
    while (node) {
      AwaitableCall* next = std::exchange(node->next_start_, nullptr);
      std::shared_ptr<AwaitableCall> call = std::move(node->queued_self_);
      call->start();
      node = next;
    }
  }

  static std::size_t length(const AwaitableCall* node) {
    std::size_t n = 0;
    for (; node; node = node->next_start_) ++n;
    return n;
  }

  // Cuts the list after `count` calls; the rest, or null.
  static AwaitableCall* cut_after(AwaitableCall* node, std::size_t count) {
    for (std::size_t i = 1; node && i < count; ++i) node = node->next_start_;
    return node ? std::exchange(node->next_start_, nullptr) : nullptr;
  }

 private:
  static AwaitableCall* running() { return reinterpret_cast<AwaitableCall*>(&running_tag_); }
  static inline char running_tag_ = 0;
  std::atomic<AwaitableCall*> head_{nullptr};
};

namespace {

// The child of a fork gets a new queue: the parent's may hold calls, or be
// marked running by a worker the child lacks.
StartQueue* g_starts = new StartQueue;
[[maybe_unused]] const int g_starts_after_fork = ::pthread_atfork(nullptr, nullptr, [] { g_starts = new StartQueue; });

// A start job splits what it takes among at most kStartJobs jobs (itself
// and others it posts), of at least kStartChunk calls each, so that a
// burst's calls start (each builds its request and hands it to a driver)
// on several threads at once, while the other workers stay free for the
// drivers and the loop's thread keeps a processor to make the burst on.
constexpr std::size_t kStartJobs = 3;
constexpr std::size_t kStartChunk = 32;

void start_calls() {
  for (;;) {
    AwaitableCall* calls = g_starts->take();
    if (!calls) return;
    const std::size_t n = StartQueue::length(calls);
    const std::size_t jobs = std::max<std::size_t>(1, std::min(kStartJobs, (n + kStartChunk - 1) / kStartChunk));
    const std::size_t per_job = (n + jobs - 1) / jobs;
    AwaitableCall* rest = StartQueue::cut_after(calls, per_job);
    while (rest) {
      AwaitableCall* piece = rest;
      rest = StartQueue::cut_after(piece, per_job);
      try {
        asio::post(runtime::Runtime::get().io(), [piece] { StartQueue::start_list(piece); });
      } catch (...) {  // out of memory: started here instead
        StartQueue::start_list(piece);
      }
    }
    StartQueue::start_list(calls);
  }
}

}  // namespace

bool AwaitableCall::enqueue_start(std::shared_ptr<AwaitableCall> call) {
  if (!detail::expect_outcomes(*call)) return false;
  if (!g_starts->push(std::move(call))) return true;  // the posted job takes it
  try {
    asio::post(runtime::Runtime::get().io(), &start_calls);
  } catch (...) {
    // Out of memory: with no job posted, the queue would keep this call and
    // every later one. They start here instead, as the job would have.
    start_calls();
  }
  return true;
}

namespace detail {

std::unordered_map<PyObject*, std::shared_ptr<AwaitableCall>>* g_future_calls =
    new std::unordered_map<PyObject*, std::shared_ptr<AwaitableCall>>;

}  // namespace detail

namespace {

// The future's done callback: a cancelled future cancels the task. An
// object of its own type holding the call, rather than a function bound to
// a capsule: one object per call instead of two, and none the cycle
// collector has to track.
struct DoneCallback {
  PyObject_HEAD
  std::shared_ptr<AwaitableCall> call;
};

PyObject* done_callback_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* future = nullptr;
  if ((kwargs && PyDict_Size(kwargs) != 0) || !PyArg_UnpackTuple(args, "done", 1, 1, &future)) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expected the future");
    return nullptr;
  }
  const auto& call = reinterpret_cast<DoneCallback*>(self)->call;
  if (call && future_cancelled(future)) call->request_cancel();
  Py_RETURN_NONE;
}

void done_callback_dealloc(PyObject* self) {
  std::destroy_at(&reinterpret_cast<DoneCallback*>(self)->call);
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Made once per process with the lock held and kept for its life.
PyTypeObject* g_done_callback_type = nullptr;

PyObject* new_done_callback(std::shared_ptr<AwaitableCall> call) {
  if (!g_done_callback_type) {
    PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(&done_callback_call)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&done_callback_dealloc)},
        {0, nullptr},
    };
    PyType_Spec spec = {"_cloud_sdk._FutureDone", static_cast<int>(sizeof(DoneCallback)), 0, Py_TPFLAGS_DEFAULT,
                        slots};
    g_done_callback_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!g_done_callback_type) return nullptr;
  }
  PyObject* o = PyType_GenericAlloc(g_done_callback_type, 0);
  if (!o) return nullptr;
  std::construct_at(&reinterpret_cast<DoneCallback*>(o)->call, std::move(call));
  return o;
}

// -- the futures of asyncio's own loops ---------------------------------------
//
// On a loop whose create_future is asyncio's (a plain asyncio.Future), a
// call makes its future itself, of a subclass of asyncio.Future whose
// cancel() cancels the call's task. A done callback on a plain future did
// the same at a cost to every call of a burst: two more objects for the
// cycle collector (the context the callback copies, and the list gather
// then needs for its own callback), whose collections held the loop, and a
// removal at completion. A loop whose create_future is its own gets that
// future, with a done callback.

// All made once per process with the lock held and kept for its life.
PyObject* g_call_future_type = nullptr;     // corvinthal._cloud_sdk.Future
PyObject* g_future_cancel = nullptr;        // asyncio.Future.cancel
PyObject* g_stock_create_future = nullptr;  // asyncio.BaseEventLoop.create_future
PyObject* g_str_loop = nullptr;
PyObject* g_empty_tuple = nullptr;
// Loop types seen, each with whether its create_future is the stock one.
// Few per process: searched in order.
std::vector<std::pair<PyObject*, bool>>* g_loop_types = new std::vector<std::pair<PyObject*, bool>>;

// Future.cancel(self, msg=None): the base decides, and once it has
// cancelled the future, the call's task is cancelled too.
PyObject* call_future_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Ref positional(PyTuple_New(nargs + 1));
  if (!positional) return nullptr;
  PyTuple_SetItem(positional.get(), 0, Py_NewRef(self));
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SetItem(positional.get(), i + 1, Py_NewRef(args[i]));
  Ref keywords;
  if (kwnames && PyTuple_Size(kwnames) > 0) {
    keywords = Ref(PyDict_New());
    if (!keywords) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_Size(kwnames); ++i)
      if (PyDict_SetItem(keywords.get(), PyTuple_GetItem(kwnames, i), args[nargs + i]) < 0) return nullptr;
  }
  Ref cancelled(PyObject_Call(g_future_cancel, positional.get(), keywords.get()));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) {
    auto it = g_future_calls->find(self);
    if (it != g_future_calls->end()) it->second->request_cancel();
  }
  return cancelled.release();
}

PyMethodDef g_call_future_cancel_def = {"cancel", as_cfunction(call_future_cancel), METH_FASTCALL | METH_KEYWORDS,
                                        "Cancel the future and the operation behind it."};

// class Future(asyncio.Future): __slots__ = (); made with type() so that
// instances are finalized and freed as any Python subclass's are.
bool make_call_future_type() {
  Ref asyncio(PyImport_ImportModule("asyncio"));
  if (!asyncio) return false;
  Ref base(PyObject_GetAttrString(asyncio.get(), "Future"));
  Ref base_loop(base ? PyObject_GetAttrString(asyncio.get(), "BaseEventLoop") : nullptr);
  Ref stock(base_loop ? PyObject_GetAttrString(base_loop.get(), "create_future") : nullptr);
  Ref cancel(stock ? PyObject_GetAttrString(base.get(), "cancel") : nullptr);
  Ref bases(cancel ? PyTuple_Pack(1, base.get()) : nullptr);
  Ref ns(bases ? PyDict_New() : nullptr);
  Ref slots(ns ? PyTuple_New(0) : nullptr);
  Ref module(slots ? PyUnicode_FromString("corvinthal._cloud_sdk") : nullptr);
  if (!module || PyDict_SetItemString(ns.get(), "__slots__", slots.get()) < 0 ||
      PyDict_SetItemString(ns.get(), "__module__", module.get()) < 0)
    return false;
  Ref type(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", "Future", bases.get(), ns.get()));
  Ref method(type ? PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.get()), &g_call_future_cancel_def)
                  : nullptr);
  if (!method || PyObject_SetAttrString(type.get(), "cancel", method.get()) < 0) return false;
  g_future_cancel = cancel.release();
  g_stock_create_future = stock.release();
  g_call_future_type = type.release();
  return true;
}

// 1 when the loop's create_future is asyncio's own, 0 when not, -1 with
// the error set.
int has_stock_create_future(PyObject* loop) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(loop));
  for (const auto& [seen, stock] : *g_loop_types)
    if (seen == type) return stock ? 1 : 0;
  if (!g_call_future_type && !make_call_future_type()) return -1;
  Ref create_future(PyObject_GetAttr(type, interned(g_str_create_future, "create_future")));
  if (!create_future) return -1;
  const bool stock = create_future.get() == g_stock_create_future;
  g_loop_types->emplace_back(Py_NewRef(type), stock);
  return stock ? 1 : 0;
}

// A new future of the loop for `call`, or nullptr with the error set.
PyObject* make_future(PyObject* loop, const std::shared_ptr<AwaitableCall>& call) {
  const int stock = has_stock_create_future(loop);
  if (stock < 0) return nullptr;
  if (stock == 0) {
    PyObject* create_future = interned(g_str_create_future, "create_future");
    PyObject* future = create_future ? PyObject_CallMethodObjArgs(loop, create_future, nullptr) : nullptr;
    if (!future) return nullptr;
    g_future_calls->emplace(future, call);
    call->set_future(future);
    PyObject* callback = new_done_callback(call);
    if (!callback) return nullptr;
    call->set_done_callback(callback);
    PyObject* add_done_callback = interned(g_str_add_done_callback, "add_done_callback");
    Ref added(add_done_callback ? PyObject_CallMethodObjArgs(future, add_done_callback, callback, nullptr)
                                : nullptr);
    return added ? future : nullptr;
  }
  if (!g_empty_tuple) g_empty_tuple = PyTuple_New(0);
  PyObject* name = interned(g_str_loop, "loop");
  Ref keywords(g_empty_tuple && name ? PyDict_New() : nullptr);
  if (!keywords || PyDict_SetItem(keywords.get(), name, loop) < 0) return nullptr;
  PyObject* future = PyObject_Call(g_call_future_type, g_empty_tuple, keywords.get());
  if (!future) return nullptr;
  g_future_calls->emplace(future, call);
  call->set_future(future);
  return future;
}

}  // namespace

void AwaitableCall::forget_future(PyObject* future) { g_future_calls->erase(future); }

namespace detail {

std::shared_ptr<AwaitableCall> open_awaitable_call(std::unique_ptr<TaskMaker> maker, const ExceptionMapper& errors) {
  // Past the exit hook nothing would ever deliver the outcome.
  if (python_finalizing()) {
    PyErr_SetString(PyExc_RuntimeError,
                    "cannot start an _async call: the interpreter is shutting down (the module's exit hook "
                    "has run)");
    return nullptr;
  }
  PyObject* get_running_loop = module_function(g_get_running_loop, "asyncio", "get_running_loop");
  if (!get_running_loop || !register_fork_hook()) return nullptr;
  PyObject* loop = PyObject_CallNoArgs(get_running_loop);
  if (!loop) return nullptr;
  auto call = std::allocate_shared<AwaitableCall>(MadeHere<AwaitableCall>(), std::move(maker), errors);
  call->set_loop(loop);
  if (!make_future(loop, call)) {
    call->release_python();
    return nullptr;
  }
  return call;
}

PyObject* awaitable_future(const AwaitableCall& call) { return Py_NewRef(call.future()); }

void set_awaitable_result(AwaitableCall& call, std::function<PyObject*()> build) {
  call.set_result(std::move(build));
}

void set_awaitable_failure(AwaitableCall& call, Failure failure) { call.set_failure(std::move(failure)); }

bool spawn_awaitable_task(const std::shared_ptr<AwaitableCall>& call) {
  if (call->spawn()) return true;
  call->release_python();
  return false;
}

}  // namespace detail

}  // namespace corvinthal::py
