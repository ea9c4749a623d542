#include "python/binding/blocking.hpp"

#include <pthread.h>

#include <atomic>

namespace corvinthal::py {

namespace {
thread_local int t_callback_depth = 0;
std::atomic<unsigned long> g_signal_thread{0};
// The thread that forked is the child's main thread, as Python sees it too.
[[maybe_unused]] const int g_signal_thread_after_fork =
    ::pthread_atfork(nullptr, nullptr, [] { g_signal_thread.store(PyThread_get_thread_ident()); });
}  // namespace

bool on_signal_thread() noexcept {
  return PyThread_get_thread_ident() == g_signal_thread.load(std::memory_order_relaxed);
}

int remember_signal_thread() {
  Ref threading(PyImport_ImportModule("threading"));
  Ref main(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
  Ref ident(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
  if (!ident) return -1;
  const unsigned long id = PyLong_AsUnsignedLong(ident.get());
  if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
  g_signal_thread.store(id);
  return 0;
}

RuntimeCallbackScope::RuntimeCallbackScope() noexcept { ++t_callback_depth; }
RuntimeCallbackScope::~RuntimeCallbackScope() { --t_callback_depth; }
bool RuntimeCallbackScope::active() noexcept { return t_callback_depth > 0; }

std::optional<Failure> refuse_blocking_on_runtime_thread() {
  if (RuntimeCallbackScope::active())
    return Failure::panic(
        "cannot call into _cloud_sdk from inside an emit callback: the build that called emit waits for it; "
        "return from emit first");
  if (!runtime::on_runtime_thread()) return std::nullopt;
  return Failure::panic("cannot block on the runtime from one of its own worker threads");
}

}  // namespace corvinthal::py
