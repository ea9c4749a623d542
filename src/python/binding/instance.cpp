/*
 * Builds the module's final heap types from a ClassSpec and keeps the shared-borrow counter of
 * their instances. It also raises the wrong-self type error, and the panic for a type object that
 * cannot be made.
 */
#include "python/binding/instance.hpp"

#include <fmt/format.h>

#include "python/binding/panic.hpp"

namespace corvinthal::py {

bool acquire_shared_borrow(InstanceLayout* o) {
  std::uint64_t current = o->borrow_flag.load(std::memory_order_relaxed);
  do {
    if (current == kExclusiveBorrow) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return false;
    }
  } while (!o->borrow_flag.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                                 std::memory_order_relaxed));
  return true;
}

PyObject* raise_type_object_failed(std::string_view class_name) {
  const std::string text = fmt::format("failed to create type object for `{}`", class_name);
  // Taken before raise_panic, which replaces the pending exception, so the interpreter's error can
  // become the panic's cause.
  Ref cause = take_exception();
  raise_panic(text);
  set_cause_of_current(std::move(cause));
  return nullptr;
}

PyObject* raise_wrong_self(PyObject* self, std::string_view class_name) {
  return raise_not_an_instance(self, class_name);
}

PyObject* build_class_type(const ClassSpec& spec) {
  // Without getset that entry gets slot id 0 and ends the list there, which is harmless since only
  // the terminator follows.
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(spec.tp_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(spec.tp_dealloc)},
      {Py_tp_doc, const_cast<char*>(spec.doc)},
      {Py_tp_methods, spec.methods},
      {spec.getset ? Py_tp_getset : 0, spec.getset},
      {0, nullptr},
  };
  // No Py_TPFLAGS_BASETYPE: the classes are final.
  PyType_Spec type_spec = {spec.qualified_name, static_cast<int>(sizeof(InstanceLayout)), 0,
                           Py_TPFLAGS_DEFAULT, slots};
  return PyType_FromSpec(&type_spec);
}

}  // namespace corvinthal::py
