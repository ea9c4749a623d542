#pragma once
// The panic exception and the trampoline that every C entry of the module
// runs its body through: no C++ exception ever crosses into the interpreter.
//
// A panic is an internal fault (a C++ exception, a failed invariant, a
// result object the interpreter could not allocate). It reaches Python as
// `_cloud_sdk.PanicException`, a subclass of RuntimeError, with the fault's
// text ("unknown error" when it carries none). The type is not one of the
// module's names; callers catch it as RuntimeError. A failed allocation is
// no fault of the code: it reaches Python as MemoryError.

#include <cxxabi.h>

#include <exception>
#include <string_view>

#include "python/binding/py.hpp"

namespace corvinthal::py {

// The panic exception type, created once per process; borrowed, or nullptr
// with the Python error set.
PyObject* panic_exception_type();

// Raises the panic exception with `text`; returns nullptr.
PyObject* raise_panic(std::string_view text);

// Turns the current Python error into a panic whose cause is that error
// (used where the interpreter failed to build a result). Returns nullptr.
PyObject* raise_panic_from_current(std::string_view context);

// The text of the exception in flight (call inside a catch block).
std::string_view current_exception_text() noexcept;

// Raises the exception in flight as Python's: MemoryError for a failed
// allocation (the interpreter's own reading of it), the panic exception
// for anything else. Call inside a catch block; returns nullptr.
PyObject* raise_current_exception();

// Runs `body` (returning a new reference or nullptr with an error set) and
// turns any C++ exception it throws into a Python exception. The unwind
// that ends a thread taking the lock back during interpreter exit is no
// exception of ours and passes through (catching it for good aborts).
template <class F>
PyObject* trampoline(F&& body) {
  try {
    return body();
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return raise_current_exception();
  }
}

}  // namespace corvinthal::py
