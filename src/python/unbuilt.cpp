// Classes and module functions whose behaviour has not been built yet. Their
// names, docs and text signatures are real so the module's surface is
// complete; calling them raises NotImplementedError naming what was called.
// Each entry leaves this file when its class or function gets its own.

#include "python/binding/module_parts.hpp"

namespace corvinthal::py {

namespace {

PyObject* unbuilt_new(PyTypeObject* subtype, PyObject*, PyObject*) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(subtype), "__name__"));
  if (!name) return nullptr;
  PyErr_Format(PyExc_NotImplementedError, "%U is not available in this build of _cloud_sdk",
               name.get());
  return nullptr;
}

PyObject* build_unbuilt_type(const char* qualified_name, const char* doc) {
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(unbuilt_new)},
      {Py_tp_doc, const_cast<char*>(doc)},
      {0, nullptr},
  };
  PyType_Spec spec = {qualified_name, sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, slots};
  return PyType_FromSpec(&spec);
}

template <const char* Name, const char* Doc>
PyObject* unbuilt_type() {
  static PyObject* t = nullptr;
  if (!t) t = build_unbuilt_type(Name, Doc);
  return t;
}


constexpr char kApiName[] = "_cloud_sdk.CloudApiClient";
constexpr char kApiDoc[] =
    "CloudApiClient(api_url, api_key=None, organization_id=None, project_id=None, "
    "namespace=None, user_agent=None)\n--\n\n";

}  // namespace

PyObject* cloud_api_client_type() { return unbuilt_type<kApiName, kApiDoc>(); }


}  // namespace corvinthal::py
