/*
 * Turns C++ faults and interpreter failures into Python exceptions through one PanicException
 * type, created lazily. raise_current_exception rethrows the exception in flight to map it to
 * MemoryError or to the panic. raise_panic_from_current chains the pending Python error as the
 * panic's cause.
 */
#include "python/binding/panic.hpp"

#include <new>
#include <string>

namespace corvinthal::py {

namespace {

PyObject* g_panic_type = nullptr;  // guarded by the interpreter lock, kept forever

}  // namespace

PyObject* panic_exception_type() {
  // The type is created on the first call; if creation fails the pointer stays null, so the next
  // call tries again.
  if (!g_panic_type)
    g_panic_type = PyErr_NewExceptionWithDoc(
        "_cloud_sdk.PanicException",
        "An internal fault of _cloud_sdk; the interpreter keeps running.", PyExc_RuntimeError,
        nullptr);
  return g_panic_type;
}

PyObject* raise_panic(std::string_view text) {
  PyObject* type = panic_exception_type();
  if (!type) return nullptr;
  return set_error(type, text.empty() ? std::string_view("unknown error") : text);
}

PyObject* raise_panic_from_current(std::string_view context) {
  Ref original = take_exception();
  std::string text(context);
  if (original) {
    Ref s(PyObject_Str(original.get()));
    Py_ssize_t n = 0;
    const char* utf8 = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
    if (utf8) {
      text += ": ";
      text.append(utf8, static_cast<std::size_t>(n));
    } else {
      // A failed str() of the original leaves its own error set; clearing it lets the panic carry
      // only the context text.
      PyErr_Clear();
    }
  }
  raise_panic(text);
  set_cause_of_current(std::move(original));
  return nullptr;
}

std::string_view current_exception_text() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

PyObject* raise_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (...) {
    return raise_panic(current_exception_text());
  }
}

}  // namespace corvinthal::py
