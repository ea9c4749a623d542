#pragma once
// Module functions, declared once each in the shape of a class's methods:
//
//   struct ValidateManagedName {
//     static constexpr std::string_view name = "validate_managed_name";
//     static constexpr std::string_view signature = "name";
//     static constexpr std::string_view doc = "...";  // optional, after "--"
//     using Args = std::tuple<Text>;                   // one conversion per parameter
//     static Result<NoneResult, Failure> call(std::string name);
//   };
//
//   PyMethodDef* validate_managed_name_def() { return module_function<ValidateManagedName>(); }
//
// The entry matches the arguments against the signature, converts them in
// signature order and runs `call` with the interpreter lock held; a function
// that works for long releases the lock itself (ReleasedLock) once it holds
// its own copies. The result is any shape of results.hpp.

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "python/binding/args.hpp"
#include "python/binding/convert.hpp"
#include "python/binding/failure.hpp"
#include "python/binding/panic.hpp"
#include "python/binding/results.hpp"
#include "python/binding/signature.hpp"
#include "sdk/core/result.hpp"

namespace corvinthal::py {

namespace detail {

template <class F>
inline constexpr ArgSpec function_spec{{},
                                       F::name,
                                       {},
                                       params_of<F>.names.data(),
                                       params_of<F>.names.size(),
                                       params_of<F>.required};

template <class F>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return trampoline([&]() -> PyObject* {
    constexpr std::size_t n = params_of<F>.names.size();
    PyObject* values[n == 0 ? 1 : n] = {};
    if (!match_fastcall(function_spec<F>, args, nargs, kwnames, values)) return nullptr;
    auto converted = ArgConversions<typename F::Args>::convert(function_spec<F>, values);
    if (!converted) return nullptr;
    auto result = std::apply([](auto&&... a) { return F::call(std::move(a)...); }, std::move(*converted));
    if (!result.ok()) return result.error().raise();
    return build_result(result.value());
  });
}

}  // namespace detail

// The function's table entry, in static storage for the life of the process.
template <class F>
PyMethodDef* module_function() {
  static const std::string doc = [] {
    std::string d = fmt::format("{}({})\n--\n\n", F::name, F::signature);
    if constexpr (requires { F::doc; }) d += F::doc;
    return d;
  }();
  static const std::string name(F::name);
  static PyMethodDef def = {name.c_str(), as_cfunction(&detail::function_entry<F>),
                            METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
  return &def;
}

}  // namespace corvinthal::py
