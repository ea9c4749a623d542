#pragma once
// The shapes in which results cross back to Python, built with the lock
// held from values that were put in their final text form without it.
//
//   std::string                                    -> str (a trace id, a URL)
//   std::pair<std::string, std::string>            -> (str, str)
//   std::pair<std::string, std::vector<std::string>> -> (str, list[str])
//   std::pair<std::string, Bytes>                  -> (str, bytes)
//   Bytes                                          -> bytes
//   NoneResult                                     -> None
//   std::optional<T>                               -> T's shape, or None

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/binding/py.hpp"

namespace corvinthal::py {

using Bytes = std::vector<std::uint8_t>;
struct NoneResult {};

PyObject* to_python(const std::string& text);
PyObject* to_python(const std::vector<std::string>& texts);
PyObject* to_python(const Bytes& bytes);
PyObject* to_python(NoneResult);

// Raises the panic exception for a result that could not be built.
PyObject* result_build_failed();

template <class T>
PyObject* to_python(const std::optional<T>& value) {
  if (!value) return to_python(NoneResult{});
  return to_python(*value);
}

template <class A, class B>
PyObject* to_python(const std::pair<A, B>& pair) {
  Ref first(to_python(pair.first));
  if (!first) return nullptr;
  Ref second(to_python(pair.second));
  if (!second) return nullptr;
  return PyTuple_Pack(2, first.get(), second.get());
}

// The Python value of a result; a failure of the interpreter to build it
// becomes the panic exception (with the interpreter's error as cause).
template <class T>
PyObject* build_result(const T& value) {
  PyObject* r = to_python(value);
  if (!r) return result_build_failed();
  return r;
}

}  // namespace corvinthal::py
