#pragma once
// The only header that includes Python.h. The module is built on the limited
// API (Py_LIMITED_API is set by the build for this layer alone).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <string_view>
#include <utility>

namespace corvinthal::py {

// True on a thread that taking the interpreter lock back has ended (a
// daemon thread once the interpreter is finalizing; see ReleasedLock). It
// unwinds without the lock, beside other threads that do the same, so the
// references its frames own are left to the ending process.
inline thread_local bool t_python_lock_lost = false;

// An owned reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* o) noexcept : o_(o) {}  // steals
  static Ref borrowed(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& r) noexcept : o_(r.o_) { Py_XINCREF(o_); }
  Ref(Ref&& r) noexcept : o_(std::exchange(r.o_, nullptr)) {}
  Ref& operator=(Ref r) noexcept {
    std::swap(o_, r.o_);
    return *this;
  }
  ~Ref() {
    if (o_ && !t_python_lock_lost) Py_DECREF(o_);
  }

  PyObject* get() const noexcept { return o_; }
  PyObject* release() noexcept { return std::exchange(o_, nullptr); }
  explicit operator bool() const noexcept { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// Method tables store every calling convention as PyCFunction; going
// through void(*)() keeps -Wcast-function-type quiet about the intent.
template <class F>
PyCFunction as_cfunction(F f) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

// Set by an atexit hook registered at import: once the interpreter starts
// finalizing, no thread of the runtime touches Python again.
bool python_finalizing() noexcept;
void set_python_finalizing() noexcept;
// Registers that hook (once per process); -1 with the Python error set.
int register_finalizing_hook();

// Brackets the Python work of a runtime thread (delivering an awaitable's
// outcome). Such work may let go of the lock inside the interpreter (a
// thread-safe call into a loop writes to a socket); were finalization to
// begin meanwhile, taking the lock back would end the thread in the middle
// of the work. The exit hook therefore waits for work in progress. `enter`
// is false once finalizing, and then there is nothing to leave.
bool enter_python_work() noexcept;
void leave_python_work() noexcept;

// Sets `type(message)` as the current exception, the message taken as
// UTF-8 with its length (it may hold NUL). Returns nullptr.
PyObject* set_error(PyObject* type, std::string_view message);

// The exception in flight, taken out of the error indicator (normalised, its
// traceback attached); empty when none is set.
Ref take_exception();
// Makes `cause` the __cause__ of the exception in flight (if any).
void set_cause_of_current(Ref cause);

// The one TypeError of a value of the wrong type, for every argument and
// self of every class: "'{type}' object is not an instance of '{target}'"
// with the qualified name of the value's type, or "'None' is not an
// instance of '{target}'". Returns nullptr.
PyObject* raise_not_an_instance(PyObject* o, std::string_view target);

}  // namespace corvinthal::py
