#pragma once
// Matching the arguments of a call against a method's ArgSpec: positional
// arguments first, then keywords; too many positional arguments, an unknown
// keyword, a parameter given twice or a missing required parameter is a
// TypeError that names the function. The result is one borrowed reference
// per parameter, nullptr for a parameter not given.

#include <string>

#include "python/binding/py.hpp"
#include "python/binding/signature.hpp"

namespace corvinthal::py {

// "CloudSandboxClient.get_sandbox_json()" as the error texts name it.
std::string qualified_function_name(const ArgSpec& spec);

// The fast-call form: `args` holds `nargs` positional values followed by one
// value per name of `kwnames` (a tuple of str, or nullptr).
bool match_fastcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out);

// The tuple-and-dictionary form (constructors).
bool match_tuple_dict(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out);

}  // namespace corvinthal::py
