#include "python/binding/awaitable.hpp"

#include <atomic>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "python/binding/panic.hpp"
#include "sdk/core/runtime.hpp"

namespace corvinthal::py {

namespace {

// Looked up once per process with the lock held and kept for its life.
PyObject* g_get_running_loop = nullptr;
PyObject* g_copy_context = nullptr;
PyObject* g_complete = nullptr;

PyObject* module_function(PyObject*& cell, const char* module, const char* name) {
  if (!cell) {
    Ref m(PyImport_ImportModule(module));
    if (!m) return nullptr;
    cell = PyObject_GetAttrString(m.get(), name);
  }
  return cell;
}

// future.cancelled(); an exception is printed and counts as not cancelled.
bool future_cancelled(PyObject* future) {
  Ref r(PyObject_CallMethod(future, "cancelled", nullptr));
  const int truth = r ? PyObject_IsTrue(r.get()) : -1;
  if (truth < 0) {
    PyErr_PrintEx(0);
    return false;
  }
  return truth == 1;
}

// Runs on the loop's thread: (future, bound setter, value). The future may
// have been cancelled, or completed some other way, since the outcome was
// posted; setting it then would raise InvalidStateError.
PyObject* complete_on_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "expected (future, setter, value)");
    return nullptr;
  }
  Ref done(PyObject_CallMethod(args[0], "done", nullptr));
  if (!done) return nullptr;
  const int truth = PyObject_IsTrue(done.get());
  if (truth < 0) return nullptr;
  if (truth == 0) {
    Ref r(PyObject_CallFunctionObjArgs(args[1], args[2], nullptr));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef g_complete_def = {"_cloud_sdk_complete", as_cfunction(complete_on_loop), METH_FASTCALL,
                              nullptr};

constexpr const char* kCallCapsule = "_cloud_sdk.awaitable_call";

}  // namespace

class AwaitableCall : public std::enable_shared_from_this<AwaitableCall> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  // Takes the references to the loop and the context.
  AwaitableCall(PyObject* loop, PyObject* context)
      : loop_(loop), context_(context), strand_(asio::make_strand(runtime::Runtime::get().io())) {}
  // Python references are released by deliver() with the lock held, or
  // leaked once the interpreter is finalizing; never here.
  ~AwaitableCall() = default;

  PyObject* future() const { return future_; }
  void set_future(PyObject* f) { future_ = f; }

  // With the lock held, when the call fails before its task exists.
  void release_python() {
    Py_CLEAR(future_);
    Py_CLEAR(loop_);
    Py_CLEAR(context_);
  }

  void set_result(std::function<PyObject*()> build) { build_ = std::move(build); }
  void set_failure(Failure f) { failure_.emplace(std::move(f)); }

  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(strand_, std::move(task),
                   asio::bind_cancellation_slot(
                       cancel_.slot(), [self = shared_from_this()](std::exception_ptr e) {
                         self->on_task_end(e);
                       }));
  }

  // The done callback saw the future cancelled (loop thread, lock held).
  void request_cancel() {
    asio::post(strand_, [self = shared_from_this()] {
      if (!self->task_ended_) self->cancel_.emit(asio::cancellation_type::terminal);
    });
  }

 private:
  // On the strand, once the task has finished in any way.
  void on_task_end(std::exception_ptr e) {
    task_ended_ = true;
    if (e && !build_ && !failure_) {
      std::string text;
      try {
        std::rethrow_exception(e);
      } catch (...) {
        text = current_exception_text();
      }
      failure_.emplace(Failure::panic(std::move(text)));
    }
    asio::post(runtime::Runtime::get().blocking_pool(), [self = shared_from_this()] { self->deliver(); });
  }

  // On a blocking-pool thread.
  void deliver() {
    if (!enter_python_work()) return;  // finalizing: references deliberately leaked
    PyGILState_STATE gil = PyGILState_Ensure();
    try {
      if (!python_finalizing()) complete();
    } catch (...) {  // nothing may escape into the pool's thread
      raise_panic(current_exception_text());
      PyErr_PrintEx(0);
    }
    release_python();
    build_ = nullptr;
    PyGILState_Release(gil);
    leave_python_work();
  }

  // With the lock held: hands the outcome to the loop unless the future was
  // cancelled meanwhile.
  void complete() {
    if (future_cancelled(future_)) return;
    Ref value;
    const char* setter = "set_result";
    if (failure_) {
      value = Ref(failure_->make_exception());
      setter = "set_exception";
    } else if (build_) {
      value = Ref(build_());
    } else {
      value = Ref(Failure::panic("the operation ended without an outcome").make_exception());
      setter = "set_exception";
    }
    if (!value) {
      result_build_failed();
      value = take_exception();
      setter = "set_exception";
      if (!value) {
        PyErr_PrintEx(0);
        return;
      }
    }
    if (!post_to_loop(setter, value.get())) PyErr_PrintEx(0);
  }

  bool post_to_loop(const char* setter, PyObject* value) {
    if (!g_complete_fn()) return false;
    Ref bound(PyObject_GetAttrString(future_, setter));
    if (!bound) return false;
    Ref call_soon(PyObject_GetAttrString(loop_, "call_soon_threadsafe"));
    if (!call_soon) return false;
    Ref args(PyTuple_Pack(4, g_complete_fn(), future_, bound.get(), value));
    if (!args) return false;
    Ref kwargs(PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "context", context_) < 0) return false;
    Ref r(PyObject_Call(call_soon.get(), args.get(), kwargs.get()));
    return static_cast<bool>(r);
  }

  static PyObject* g_complete_fn();

  PyObject* loop_;
  PyObject* context_;
  PyObject* future_ = nullptr;
  Strand strand_;
  asio::cancellation_signal cancel_;  // emitted on the strand only
  bool task_ended_ = false;           // strand only
  std::function<PyObject*()> build_;
  std::optional<Failure> failure_;
};

PyObject* AwaitableCall::g_complete_fn() {
  if (!g_complete) g_complete = PyCFunction_NewEx(&g_complete_def, nullptr, nullptr);
  return g_complete;
}

namespace {

void drop_call_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<AwaitableCall>*>(PyCapsule_GetPointer(capsule, kCallCapsule));
}

// The future's done callback: a cancelled future cancels the task.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  auto* call = static_cast<std::shared_ptr<AwaitableCall>*>(PyCapsule_GetPointer(capsule, kCallCapsule));
  if (!call) return nullptr;
  if (future_cancelled(future)) (*call)->request_cancel();
  Py_RETURN_NONE;
}

PyMethodDef g_done_def = {"_cloud_sdk_future_done", on_future_done, METH_O, nullptr};

}  // namespace

namespace detail {

std::shared_ptr<AwaitableCall> open_awaitable_call() {
  PyObject* get_running_loop = module_function(g_get_running_loop, "asyncio", "get_running_loop");
  if (!get_running_loop) return nullptr;
  PyObject* loop = PyObject_CallNoArgs(get_running_loop);
  if (!loop) return nullptr;
  PyObject* copy_context = module_function(g_copy_context, "contextvars", "copy_context");
  PyObject* context = copy_context ? PyObject_CallNoArgs(copy_context) : nullptr;
  if (!context) {
    Py_DECREF(loop);
    return nullptr;
  }
  auto call = std::make_shared<AwaitableCall>(loop, context);
  auto fail_with_error = [&]() -> std::shared_ptr<AwaitableCall> {
    call->release_python();
    return nullptr;
  };
  PyObject* future = PyObject_CallMethod(loop, "create_future", nullptr);
  if (!future) return fail_with_error();
  call->set_future(future);
  auto* held = new std::shared_ptr<AwaitableCall>(call);
  Ref capsule(PyCapsule_New(held, kCallCapsule, drop_call_capsule));
  if (!capsule) {
    delete held;
    return fail_with_error();
  }
  Ref callback(PyCFunction_NewEx(&g_done_def, capsule.get(), nullptr));
  if (!callback) return fail_with_error();
  Ref added(PyObject_CallMethod(future, "add_done_callback", "O", callback.get()));
  if (!added) return fail_with_error();
  return call;
}

PyObject* awaitable_future(const AwaitableCall& call) { return Py_NewRef(call.future()); }

void set_awaitable_result(AwaitableCall& call, std::function<PyObject*()> build) {
  call.set_result(std::move(build));
}

void set_awaitable_failure(AwaitableCall& call, Failure failure) { call.set_failure(std::move(failure)); }

void spawn_awaitable_task(const std::shared_ptr<AwaitableCall>& call, asio::awaitable<void> task) {
  call->spawn(std::move(task));
}

}  // namespace detail

}  // namespace corvinthal::py
