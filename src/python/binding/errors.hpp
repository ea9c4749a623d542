#pragma once
// Raising SDK failures as the module's exception types.

#include <string_view>

#include "python/binding/py.hpp"
#include "python/binding/error_arguments.hpp"
#include "sdk/core/error.hpp"

namespace corvinthal::py {

// A str from UTF-8 bytes; invalid sequences become U+FFFD.
PyObject* str_from_utf8(std::string_view s);

// The (kind, status or None, message) tuple.
PyObject* error_arguments_tuple(const ErrorArguments& a);

// Sets `type(kind, status, message)` as the current exception; returns
// nullptr for use in `return raise_error(...)`.
PyObject* raise_error(PyObject* type, const ErrorArguments& a);

// The three mappers: the SdkError raised as the class family's exception.
PyObject* raise_api_client_error(const SdkError& e);
PyObject* raise_sandbox_client_error(const SdkError& e);
PyObject* raise_document_ai_client_error(const SdkError& e);

}  // namespace corvinthal::py
