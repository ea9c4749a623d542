// The finalizing flag: set by an atexit hook so that threads of the runtime
// stop touching Python before the interpreter goes away. The limited API has
// no Py_IsFinalizing before 3.13.

#include <pthread.h>

#include <chrono>
#include <thread>

#include "python/binding/py.hpp"

namespace corvinthal::py {

namespace {

std::atomic<bool> g_finalizing{false};
std::atomic<int> g_python_work{0};
// Work counted in the parent was done by threads the child of a fork lacks.
[[maybe_unused]] const int g_work_after_fork =
    ::pthread_atfork(nullptr, nullptr, [] { g_python_work.store(0); });

// Long enough for a delivery to finish; a bound all the same, so that the
// process still exits should one never end.
constexpr auto kPythonWorkWait = std::chrono::seconds(5);

PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  set_python_finalizing();
  // Without the lock, so that work in progress can take it back and end.
  Py_BEGIN_ALLOW_THREADS
  const auto deadline = std::chrono::steady_clock::now() + kPythonWorkWait;
  while (g_python_work.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef g_exit_hook_def = {"_cloud_sdk_atexit", on_interpreter_exit, METH_NOARGS, nullptr};

}  // namespace

bool python_finalizing() noexcept { return g_finalizing.load(std::memory_order_acquire); }
void set_python_finalizing() noexcept { g_finalizing.store(true); }

// Both sides use sequentially consistent order: either the work sees the
// flag, or the exit hook sees the work.
bool enter_python_work() noexcept {
  g_python_work.fetch_add(1);
  if (!g_finalizing.load()) return true;
  g_python_work.fetch_sub(1);
  return false;
}
void leave_python_work() noexcept { g_python_work.fetch_sub(1); }

int register_finalizing_hook() {
  static bool registered = false;  // guarded by the interpreter lock
  if (registered) return 0;
  Ref atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  Ref hook(PyCFunction_NewEx(&g_exit_hook_def, nullptr, nullptr));
  if (!hook) return -1;
  Ref r(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!r) return -1;
  registered = true;
  return 0;
}

}  // namespace corvinthal::py
