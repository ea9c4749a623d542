#include "python/binding/py.hpp"

namespace corvinthal::py {

PyObject* set_error(PyObject* type, std::string_view message) {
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
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(current.get())));
  PyObject* tb = PyException_GetTraceback(current.get());
  PyErr_Restore(type, current.release(), tb);  // steals all three
}

Ref type_name(PyObject* o) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (name && PyUnicode_Check(name.get())) return name;
  PyErr_Clear();
  return Ref(PyUnicode_FromString("?"));
}

}  // namespace corvinthal::py
