/*
 * Creates the module's three exception types on first use and raises SDK failures as them. Each
 * raise_* function takes its family's type, maps the error with map_error for that family, packs
 * the result into a (kind, status or None, message) tuple, and sets it as the current exception.
 * All of them return nullptr, leaving an error set on every path.
 */
#include "python/binding/errors.hpp"

#include "python/binding/module_parts.hpp"

namespace corvinthal::py {

namespace {

// Creates an exception type once per process. module_exec runs with the
// interpreter lock held, so the lock is the once-guard.
PyObject* exception_type_once(PyObject*& cell, const char* qualified_name) {
  // A cached type is returned as is, so each name is created at most once.
  if (cell) return cell;
  // With no base given, the new type derives from Exception.
  PyObject* t = PyErr_NewExceptionWithDoc(qualified_name, nullptr, nullptr, nullptr);
  if (!t) {
    PyObject *type, *value, *tb;
    // The creation failure is kept so that it becomes the __cause__ of the RuntimeError raised in
    // its place.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
    if (value) {
      PyObject *t2, *v2, *tb2;
      PyErr_Fetch(&t2, &v2, &tb2);
      PyErr_NormalizeException(&t2, &v2, &tb2);
      PyException_SetCause(v2, value);  // steals value
      PyErr_Restore(t2, v2, tb2);
    }
    // The value was handed to PyException_SetCause, so only the type and traceback are released
    // here.
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nullptr;
  }
  cell = t;  // kept for the life of the process
  return cell;
}

// Each stays null until its type is first requested.
PyObject* g_api_error = nullptr;
PyObject* g_sandbox_error = nullptr;
PyObject* g_document_error = nullptr;

}  // namespace

PyObject* api_client_error_type() {
  return exception_type_once(g_api_error, "_cloud_sdk.CloudApiClientError");
}
PyObject* sandbox_client_error_type() {
  return exception_type_once(g_sandbox_error, "_cloud_sdk.CloudSandboxClientError");
}
PyObject* document_ai_client_error_type() {
  return exception_type_once(g_document_error, "_cloud_sdk.CloudDocumentAIClientError");
}

PyObject* str_from_utf8(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* error_arguments_tuple(const ErrorArguments& a) {
  Ref kind(str_from_utf8(a.kind_text()));
  if (!kind) return nullptr;
  // Py_NewRef gives an owned reference, so Ref releases None exactly as it would a new int.
  Ref status(a.status ? PyLong_FromUnsignedLong(*a.status) : Py_NewRef(Py_None));
  if (!status) return nullptr;
  Ref message(str_from_utf8(a.message));
  if (!message) return nullptr;
  // PyTuple_Pack takes its own references, and the Refs drop theirs on return.
  return PyTuple_Pack(3, kind.get(), status.get(), message.get());
}

PyObject* raise_error(PyObject* type, const ErrorArguments& a) {
  // A null type means creating it failed and an error is already set, so that error is left in
  // place.
  if (!type) return nullptr;
  Ref args(error_arguments_tuple(a));
  if (!args) return nullptr;
  // Because the value is a tuple, the exception is built as type(kind, status, message).
  PyErr_SetObject(type, args.get());
  return nullptr;
}

PyObject* raise_api_client_error(const SdkError& e) {
  return raise_error(api_client_error_type(), map_error(e, ErrorFamily::ApiClient));
}
PyObject* raise_sandbox_client_error(const SdkError& e) {
  return raise_error(sandbox_client_error_type(), map_error(e, ErrorFamily::SandboxClient));
}
PyObject* raise_document_ai_client_error(const SdkError& e) {
  return raise_error(document_ai_client_error_type(), map_error(e, ErrorFamily::DocumentAiClient));
}

}  // namespace corvinthal::py
