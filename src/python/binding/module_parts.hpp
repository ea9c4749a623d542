#pragma once
// What the module frame adds, provided by the files of the classes and
// functions. Each type getter builds its type once per process and returns a
// borrowed reference, or nullptr with the Python error set.

#include "python/binding/py.hpp"

namespace corvinthal::py {

PyObject* api_client_error_type();
PyObject* sandbox_client_error_type();
PyObject* document_ai_client_error_type();

PyObject* cloud_api_client_type();
PyObject* cloud_sandbox_client_type();
PyObject* cloud_sandbox_proxy_client_type();
PyObject* cloud_sandbox_desktop_client_type();
PyObject* cloud_document_ai_client_type();
PyObject* function_agent_core_type();

// Static definitions of the module functions.
PyMethodDef* create_image_context_file_def();
PyMethodDef* build_sandbox_image_def();
PyMethodDef* import_sandbox_image_def();
PyMethodDef* validate_managed_name_def();

}  // namespace corvinthal::py
