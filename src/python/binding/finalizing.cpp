// The finalizing flag: set by an atexit hook so that threads of the runtime
// stop touching Python before the interpreter goes away. The limited API has
// no Py_IsFinalizing before 3.13.

#include "python/binding/py.hpp"

namespace corvinthal::py {

namespace {

std::atomic<bool> g_finalizing{false};

PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  set_python_finalizing();
  Py_RETURN_NONE;
}

PyMethodDef g_exit_hook_def = {"_cloud_sdk_atexit", on_interpreter_exit, METH_NOARGS, nullptr};

}  // namespace

bool python_finalizing() noexcept { return g_finalizing.load(std::memory_order_acquire); }
void set_python_finalizing() noexcept { g_finalizing.store(true, std::memory_order_release); }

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
