// The module frame: the exported entry, the module definition and the one
// exec step that builds the runtime and adds every name, in __all__ order.

#include <exception>

#include "function_agent/agent/openssl_algorithms.hpp"
#include "python/binding/blocking.hpp"
#include "python/binding/module_parts.hpp"
#include "python/binding/py.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/encoding/digest.hpp"
#include "sdk/core/http/client_config.hpp"
#include "sdk/core/http/http_engine.hpp"
#include "sdk/core/json/record.hpp"

namespace corvinthal::py {

namespace {

// Appends `name` to the module's __all__ (creating it) and sets the attribute.
int add_name(PyObject* module, const char* name, PyObject* value) {
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return -1;
  }
  Ref n(PyUnicode_FromString(name));
  if (!n || PyList_Append(all.get(), n.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, value);
}

int add_type(PyObject* module, const char* name, PyObject* (*getter)()) {
  PyObject* t = getter();
  if (!t) return -1;
  return add_name(module, name, t);
}

int add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  Ref f(PyCFunction_NewEx(def, nullptr, module_name.get()));
  if (!f) return -1;
  return add_name(module, def->ml_name, f.get());
}

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "module_exec expects a module object");
    return -1;
  }
  try {
    // The runtime is built at import, not at the first request, after the
    // record tables, the digest algorithms, the agent's signing algorithms
    // and libcurl's set-up, which its threads would otherwise make on first
    // use.
    json::prime_records();
    digest::prime_algorithms();
    function_agent::ossl::prime_algorithms();
    http::prime_transport();
    (void)runtime::Runtime::get();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "failed to start the runtime: %s", e.what());
    return -1;
  }
  if (register_finalizing_hook() < 0) return -1;
  if (remember_signal_thread() < 0) return -1;

  // The package's version is this one (python/corvinthal reads it), so that
  // the build's define is its only source; not part of __all__.
  Ref version(PyUnicode_FromStringAndSize(kSdkVersion.data(), static_cast<Py_ssize_t>(kSdkVersion.size())));
  if (!version || PyObject_SetAttrString(module, "__version__", version.get()) < 0) return -1;

  struct TypeEntry {
    const char* name;
    PyObject* (*getter)();
  };
  static const TypeEntry kTypes[] = {
      {"CloudApiClientError", api_client_error_type},
      {"CloudSandboxClientError", sandbox_client_error_type},
      {"CloudDocumentAIClientError", document_ai_client_error_type},
      {"CloudApiClient", cloud_api_client_type},
      {"CloudSandboxClient", cloud_sandbox_client_type},
      {"CloudSandboxProxyClient", cloud_sandbox_proxy_client_type},
      {"CloudSandboxDesktopClient", cloud_sandbox_desktop_client_type},
      {"CloudDocumentAIClient", cloud_document_ai_client_type},
      {"FunctionAgentCore", function_agent_core_type},
  };
  for (const auto& t : kTypes)
    if (add_type(module, t.name, t.getter) < 0) return -1;

  PyMethodDef* (*const kFunctions[])() = {
      create_image_context_file_def,
      build_sandbox_image_def,
      import_sandbox_image_def,
      validate_managed_name_def,
  };
  for (auto def : kFunctions)
    if (add_function(module, def()) < 0) return -1;
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "_cloud_sdk",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace corvinthal::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__cloud_sdk(void) {
  return PyModuleDef_Init(&corvinthal::py::g_module);
}
