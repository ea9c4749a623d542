/*
 * Converts finished C++ result values into new Python references, or returns nullptr with the
 * interpreter's error set, which result_build_failed then wraps as a panic.
 */
#include "python/binding/results.hpp"

#include "python/binding/errors.hpp"
#include "python/binding/panic.hpp"

namespace corvinthal::py {

PyObject* to_python(const std::string& text) { return str_from_utf8(text); }

PyObject* to_python(const std::vector<std::string>& texts) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = str_from_utf8(texts[i]);
    // Returning drops the partly filled list through Ref; its unfilled slots are still NULL, which
    // list deallocation skips.
    if (!item) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list.release();
}

PyObject* to_python(const Bytes& bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* to_python(NoneResult) { return Py_NewRef(Py_None); }

PyObject* result_build_failed() {
  if (!PyErr_Occurred()) return raise_panic("failed to build the result");
  return raise_panic_from_current("failed to build the result");
}

}  // namespace corvinthal::py
