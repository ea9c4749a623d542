/*
 * Wraps the interpreter's error indicator: it sets an exception from a UTF-8 message and moves the
 * pending exception out as one owned, normalised value. set_cause_of_current uses take_exception
 * to chain a cause and put the exception back, and raise_not_an_instance builds the shared
 * wrong-type TypeError.
 */
#include "python/binding/py.hpp"

namespace corvinthal::py {

PyObject* set_error(PyObject* type, std::string_view message) {
  // Invalid UTF-8 bytes become replacement characters; if decoding itself fails, that error stays
  // set instead of `type`.
  Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

Ref take_exception() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value && tb) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref(value);
}

void set_cause_of_current(Ref cause) {
  if (!cause) return;
  Ref current = take_exception();
  if (!current) return;
  PyException_SetCause(current.get(), cause.release());  // steals
  // PyErr_Restore steals the type, so a new reference is taken here; PyException_GetTraceback
  // already returns a new reference (or null).
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(current.get())));
  PyObject* tb = PyException_GetTraceback(current.get());
  PyErr_Restore(type, current.release(), tb);  // steals all three
}

PyObject* raise_not_an_instance(PyObject* o, std::string_view target) {
  Ref target_text(PyUnicode_DecodeUTF8(target.data(), static_cast<Py_ssize_t>(target.size()), "replace"));
  if (!target_text) return nullptr;
  if (o == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%U'", target_text.get());
    return nullptr;
  }
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__qualname__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    name = Ref(PyUnicode_FromString("?"));
    if (!name) return nullptr;
  }
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%U'", name.get(), target_text.get());
  return nullptr;
}

}  // namespace corvinthal::py
