#pragma once
// The blocking driver. Entered and left with the interpreter lock held; in
// between, `run_blocking_with_retry` releases it for the whole run of the
// SDK's retry loop on the shared runtime: every attempt, decision, notice
// and back-off. The final failure is mapped before the lock is taken
// back; the exception object is made when the method raises it.

#include <cxxabi.h>

#include <chrono>
#include <optional>
#include <utility>

#include "python/binding/failure.hpp"
#include "python/binding/notice.hpp"
#include "python/binding/panic.hpp"
#include "python/binding/retry_policy.hpp"
#include "sdk/core/result.hpp"
#include "sdk/core/async/runtime.hpp"

namespace corvinthal::py {

// Releases the interpreter lock for a scope and takes it back at its end.
// Taking it back may end the thread (a daemon thread once the interpreter
// is finalizing) by a forced unwind, which must be let through: hence no
// noexcept on the destructor. The thread then unwinds without the lock, and
// is marked so that the references on its way are not released.
class ReleasedLock {
 public:
  ReleasedLock() noexcept : state_(PyEval_SaveThread()) {}
  ~ReleasedLock() noexcept(false) {
    if (PyThreadState* s = std::exchange(state_, nullptr)) restore(s);
  }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

  // Runs `f` with the lock held for a moment. Were taking the lock to end
  // the thread, the destructor must not try again.
  template <class F>
  auto with_lock(F&& f) {
    restore(std::exchange(state_, nullptr));
    struct Release {
      PyThreadState*& state;
      ~Release() { state = PyEval_SaveThread(); }
    } release{state_};
    return f();
  }

 private:
  // A thread the interpreter ends leaves its own event loop as it is: the
  // process is exiting, and tearing the loop down at the thread's end would
  // race that exit. It holds no lock as it unwinds either, so the Python
  // references on its way are left alone too.
  static void restore(PyThreadState* s) {
    try {
      PyEval_RestoreThread(s);
    } catch (const abi::__forced_unwind&) {
      runtime::CallerLoop::keep_past_thread_end();
      t_python_lock_lost = true;
      throw;
    }
  }

  PyThreadState* state_;
};

// How often a waiting call looks for pending signals: a Ctrl-C is seen
// within this, and the idle cost is one short lock take per period.
inline constexpr std::chrono::milliseconds kSignalCheckPeriod{50};

// True on the thread that runs Python's signal handlers; only there can a
// pending signal be acted on.
bool on_signal_thread() noexcept;
// At import, with the lock held: -1 with the Python error set.
int remember_signal_thread();

// Marks the calling thread, for its lifetime, as running a Python callback
// for a call that waits on the runtime (an image build's emit). That call
// waits for the callback to return, so a call made from inside it would
// wait on itself.
class RuntimeCallbackScope {
 public:
  RuntimeCallbackScope() noexcept;
  ~RuntimeCallbackScope();
  RuntimeCallbackScope(const RuntimeCallbackScope&) = delete;
  RuntimeCallbackScope& operator=(const RuntimeCallbackScope&) = delete;
  static bool active() noexcept;
};

// A worker thread of the runtime, or a callback run for a waiting call,
// must never block on the runtime: the panic that refuses it, or nullopt on
// any other thread.
std::optional<Failure> refuse_blocking_on_runtime_thread();

// Blocks on `aw`. On the signal thread, pending signals are checked every
// kSignalCheckPeriod through `check` (which returns true when a handler
// raised, the exception left set); the task is then cancelled and nullopt
// returned. Elsewhere the wait is plain.
template <class T, class Check>
std::optional<T> block_on_checking_signals(runtime::asio::awaitable<T> aw, Check&& check) {
  if (!on_signal_thread()) return runtime::block_on(std::move(aw));
  return runtime::block_on_interruptible(std::move(aw), kSignalCheckPeriod, std::forward<Check>(check));
}

// The SDK's retry loop, blocked on, with the notice written before each
// back-off. `attempt` is called once per attempt and returns a fresh
// asio::awaitable<SdkResult<T>> built from fresh copies of the call's input.
template <class T, class Attempt>
Result<T, Failure> run_blocking_with_retry(const retry::RetryPolicy& policy,
                                           const ExceptionMapper& map_error, Attempt&& attempt) {
  if (auto refused = refuse_blocking_on_runtime_thread()) return fail(std::move(*refused));
  ReleasedLock unlocked;
  try {
    std::optional<SdkResult<T>> r = block_on_checking_signals(
        retry::run_with_retry(policy, [&] { return attempt(); }, WriteRetryNotice{}),
        [&] { return unlocked.with_lock([] { return PyErr_CheckSignals() < 0; }); });
    if (!r) return fail(Failure::python_error_set());
    if (r->ok()) return std::move(*r).value();
    return fail(Failure::mapped(map_error, r->error()));
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return fail(Failure::from_current_exception());
  }
}

// One attempt without the driver, blocking with the interpreter lock held
// (the copy, claim and desktop calls): signals are checked without letting
// go of it.
template <class T, class Attempt>
Result<T, Failure> run_blocking_once(const ExceptionMapper& map_error, Attempt&& attempt) {
  if (auto refused = refuse_blocking_on_runtime_thread()) return fail(std::move(*refused));
  try {
    std::optional<SdkResult<T>> r =
        block_on_checking_signals(attempt(), [] { return PyErr_CheckSignals() < 0; });
    if (!r) return fail(Failure::python_error_set());
    if (r->ok()) return std::move(*r).value();
    return fail(Failure::mapped(map_error, r->error()));
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return fail(Failure::from_current_exception());
  }
}

}  // namespace corvinthal::py
