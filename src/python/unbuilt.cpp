// Classes and module functions whose behaviour has not been built yet. Their
// names, docs and text signatures are real so the module's surface is
// complete; calling them raises NotImplementedError naming what was called.
// Each entry leaves this file when its class or function gets its own.

#include "python/binding/module_parts.hpp"

namespace corvinthal::py {

namespace {

// Serves as tp_new, so creating an instance of any unbuilt class raises instead of building one.
// The message reads the subtype's __name__, so a subclass is named rather than the base; if that
// lookup fails, its own error is what propagates.
PyObject* unbuilt_new(PyTypeObject* subtype, PyObject*, PyObject*) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(subtype), "__name__"));
  if (!name) return nullptr;
  PyErr_Format(PyExc_NotImplementedError, "%U is not available in this build of _cloud_sdk",
               name.get());
  return nullptr;
}

// The type has no storage beyond a bare PyObject and only the tp_new and tp_doc slots;
// PyType_FromSpec returns nullptr with an error set when it fails.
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
  // One cached type per Name and Doc pair; a failed build leaves t null, so the next call tries
  // again.
  static PyObject* t = nullptr;
  if (!t) t = build_unbuilt_type(Name, Doc);
  return t;
}


// The doc string starts with the signature followed by "\n--\n\n", the CPython convention that
// exposes it as __text_signature__; every call raises NotImplementedError whatever its arguments.
#define CVT_UNBUILT_FUNCTION(fn, signature)                                                  \
  PyObject* fn##_unbuilt(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {           \
    PyErr_SetString(PyExc_NotImplementedError,                                           \
                    #fn " is not available in this build of _cloud_sdk");                \
    return nullptr;                                                                      \
  }                                                                                      \
  PyMethodDef fn##_def_storage = {#fn, as_cfunction(fn##_unbuilt),      \
                                  METH_FASTCALL | METH_KEYWORDS, signature "\n--\n\n"};

CVT_UNBUILT_FUNCTION(
    build_sandbox_image,
    "build_sandbox_image(api_url, token, dockerfile_path, registered_name=None, disk_mb=None, "
    "builder_disk_mb=None, cpus=None, memory_mb=None, is_public=False, organization_id=None, "
    "project_id=None, namespace=None, use_scope_headers=False, user_agent=None, "
    "docker_compat=False, dockerfile_text=None, context_dir=None, cas=False, build_args=None, "
    "emit=None)")
CVT_UNBUILT_FUNCTION(
    import_sandbox_image,
    "import_sandbox_image(api_url, token, image_reference, registered_name=None, disk_mb=None, "
    "builder_disk_mb=None, cpus=None, memory_mb=None, is_public=False, organization_id=None, "
    "project_id=None, namespace=None, use_scope_headers=False, user_agent=None, "
    "docker_compat=False, cas=False, emit=None)")

}  // namespace

// Return addresses of the file-scope PyMethodDef storage made by the macro, so the pointer stays
// valid for the module's life.
PyMethodDef* build_sandbox_image_def() { return &build_sandbox_image_def_storage; }
PyMethodDef* import_sandbox_image_def() { return &import_sandbox_image_def_storage; }

}  // namespace corvinthal::py
