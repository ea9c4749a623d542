/*
 * Both matchers clear `out`, copy positional values into the leading slots, then place each
 * keyword through find_param and assign_keyword, and finish with check_required. Each failure sets
 * a TypeError and returns false, and later steps are skipped. Parameter names are compared as
 * UTF-8 text.
 */
#include "python/binding/args.hpp"

#include <fmt/format.h>

#include <vector>

namespace corvinthal::py {

namespace {

// The parameter whose name equals `name`, or -1 (-2 with an error set when
// the name is not a str).
Py_ssize_t find_param(const ArgSpec& spec, PyObject* name) {
  // -2 differs from -1 so the caller stops without replacing this error with an unknown-keyword
  // one.
  if (!PyUnicode_Check(name)) {
    set_error(PyExc_TypeError, fmt::format("{} keywords must be strings", qualified_function_name(spec)));
    return -2;
  }
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &n);
  if (!utf8) {
    PyErr_Clear();  // a name that is not valid UTF-8 names no parameter
    return -1;
  }
  const std::string_view text(utf8, static_cast<std::size_t>(n));
  // Linear scan: if a name is listed twice, the lower index wins.
  for (std::size_t i = 0; i < spec.count; ++i)
    if (spec.params[i] == text) return static_cast<Py_ssize_t>(i);
  return -1;
}

bool too_many_positional(const ArgSpec& spec, Py_ssize_t given) {
  const std::string fn = qualified_function_name(spec);
  std::string takes;
  // Example: 3 of 3 required gives "3 positional arguments"; 1 of 3 required gives "from 1 to 3
  // positional arguments".
  if (spec.required == spec.count)
    takes = fmt::format("{} positional argument{}", spec.count, spec.count == 1 ? "" : "s");
  else
    takes = fmt::format("from {} to {} positional arguments", spec.required, spec.count);
  set_error(PyExc_TypeError, fmt::format("{} takes {} but {} {} given", fn, takes, given,
                                         given == 1 ? "was" : "were"));
  // Always false, so callers can return it directly.
  return false;
}

// Stores one keyword value; false with the error set.
bool assign_keyword(const ArgSpec& spec, PyObject* name, PyObject* value, PyObject** out) {
  const Py_ssize_t i = find_param(spec, name);
  if (i == -2) return false;
  const std::string fn = qualified_function_name(spec);
  if (i < 0) {
    // %U formats the str object itself, so a name that failed UTF-8 conversion in find_param still
    // appears in the message.
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", fn.c_str(), name);
    return false;
  }
  // A non-null slot was filled by a positional value or an earlier keyword; this relies on the
  // matchers clearing `out` first.
  if (out[i]) {
    set_error(PyExc_TypeError,
              fmt::format("{} got multiple values for argument '{}'", fn, spec.params[i]));
    return false;
  }
  out[i] = value;
  return true;
}

bool check_required(const ArgSpec& spec, PyObject** out) {
  std::vector<std::string_view> missing;
  // Only the first `required` slots are checked, so required parameters must come first in the
  // spec.
  for (std::size_t i = 0; i < spec.required; ++i)
    if (!out[i]) missing.push_back(spec.params[i]);
  if (missing.empty()) return true;
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Example: "'a' and 'b'" for two; "'a', 'b', and 'c'" for three.
    if (i > 0) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    names += fmt::format("'{}'", missing[i]);
  }
  set_error(PyExc_TypeError,
            fmt::format("{} missing {} required positional argument{}: {}",
                        qualified_function_name(spec), missing.size(),
                        missing.size() == 1 ? "" : "s", names));
  return false;
}

}  // namespace

std::string qualified_function_name(const ArgSpec& spec) {
  // Example: function "f", empty suffix, no class gives "f()".
  if (spec.class_name.empty()) return fmt::format("{}{}()", spec.function, spec.suffix);
  return fmt::format("{}.{}{}()", spec.class_name, spec.function, spec.suffix);
}

bool match_fastcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** out) {
  // Cleared before any early return, so a failed match leaves no stale pointers.
  for (std::size_t i = 0; i < spec.count; ++i) out[i] = nullptr;
  if (nargs < 0 || static_cast<std::size_t>(nargs) > spec.count)
    return too_many_positional(spec, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    if (nkw < 0) return false;
    for (Py_ssize_t k = 0; k < nkw; ++k)
      if (!assign_keyword(spec, PyTuple_GetItem(kwnames, k), args[nargs + k], out)) return false;
  }
  return check_required(spec, out);
}

bool match_tuple_dict(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** out) {
  for (std::size_t i = 0; i < spec.count; ++i) out[i] = nullptr;
  // A null tuple counts as no positional arguments.
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (nargs < 0) return false;
  if (static_cast<std::size_t>(nargs) > spec.count) return too_many_positional(spec, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    // Keywords are visited in the dict's order, so that order decides which error is reported
    // first.
    while (PyDict_Next(kwargs, &pos, &name, &value))
      if (!assign_keyword(spec, name, value, out)) return false;
  }
  return check_required(spec, out);
}

}  // namespace corvinthal::py
