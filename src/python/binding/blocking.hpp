#pragma once
// The blocking driver. Entered and left with the interpreter lock held; in
// between, `run_blocking_with_retry` releases it for the whole run of the
// SDK's retry loop on the shared runtime: every attempt, decision, notice
// and back-off. The final failure is mapped before the lock is taken
// back; the exception object is made when the method raises it.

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
class ReleasedLock {
 public:
  ReleasedLock() noexcept : state_(PyEval_SaveThread()) {}
  ~ReleasedLock() { PyEval_RestoreThread(state_); }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

 private:
  PyThreadState* state_;
};

// Marks the calling thread, for its lifetime, as running a Python callback
// for a call that waits on the runtime (an image build's emit). Such a
// thread belongs to the runtime's blocking pool, which must not wait on
// itself.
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

// The SDK's retry loop, blocked on, with the notice written before each
// back-off. `attempt` is called once per attempt and returns a fresh
// asio::awaitable<SdkResult<T>> built from fresh copies of the call's input.
template <class T, class Attempt>
Result<T, Failure> run_blocking_with_retry(const retry::RetryPolicy& policy,
                                           const ExceptionMapper& map_error, Attempt&& attempt) {
  if (auto refused = refuse_blocking_on_runtime_thread()) return fail(std::move(*refused));
  ReleasedLock unlocked;
  try {
    SdkResult<T> r = runtime::block_on(retry::run_with_retry(policy, [&] { return attempt(); },
                                                             WriteRetryNotice{}));
    if (r.ok()) return std::move(r).value();
    return fail(Failure::mapped(map_error, r.error()));
  } catch (...) {
    return fail(Failure::panic(std::string(current_exception_text())));
  }
}

// One attempt without the driver, blocking with the interpreter lock held
// (the copy, claim and desktop calls).
template <class T, class Attempt>
Result<T, Failure> run_blocking_once(const ExceptionMapper& map_error, Attempt&& attempt) {
  if (auto refused = refuse_blocking_on_runtime_thread()) return fail(std::move(*refused));
  try {
    SdkResult<T> r = runtime::block_on(attempt());
    if (r.ok()) return std::move(r).value();
    return fail(Failure::mapped(map_error, r.error()));
  } catch (...) {
    return fail(Failure::panic(std::string(current_exception_text())));
  }
}

}  // namespace corvinthal::py
