/*
 * Carries a failed call back to Python as one of several kinds. These are a mapped SDK error, a
 * builtin ValueError, OSError or RuntimeError, a panic, an exception Python already has pending,
 * or an out-of-memory condition. from_current_exception sorts a C++ exception into these kinds.
 * raise() sets the exception on the calling thread, while make_exception() builds the exception
 * object itself.
 */
#include "python/binding/failure.hpp"

#include <new>

#include "python/binding/errors.hpp"
#include "python/binding/panic.hpp"

namespace corvinthal::py {

Failure Failure::from_current_exception() noexcept {
  try {
    // Rethrows the exception being handled to test its type, so it may only be called inside a
    // catch block.
    throw;
  } catch (const std::bad_alloc&) {
    return no_memory();
  } catch (...) {
    try {
      // Copying the text can itself throw bad_alloc, which the inner catch turns into MemoryError.
      return panic(std::string(current_exception_text()));
    } catch (...) {
      return no_memory();
    }
  }
}

// The exception type of the failures raised with their message alone.
PyObject* Failure::builtin_type() const {
  switch (kind_) {
    case Kind::ValueError:
      return PyExc_ValueError;
    case Kind::OsError:
      return PyExc_OSError;
    case Kind::RuntimeError:
      return PyExc_RuntimeError;
    case Kind::Mapped:
    case Kind::Panic:
    case Kind::PythonError:
    case Kind::NoMemory:
      break;
  }
  // Mapped, Panic, PythonError and NoMemory all use the panic type.
  return panic_exception_type();
}

PyObject* Failure::raise() const {
  switch (kind_) {
    case Kind::Mapped:
      return raise_error(mapper_->type(), args_);
    case Kind::ValueError:
    case Kind::OsError:
    case Kind::RuntimeError:
      return set_error(builtin_type(), args_.message);
    case Kind::PythonError:
      // The pending exception stays exactly as it was set.
      return nullptr;
    case Kind::NoMemory:
      return PyErr_NoMemory();
    case Kind::Panic:
      break;
  }
  return raise_panic(args_.message);
}

PyObject* Failure::make_exception() const {
  if (kind_ == Kind::PythonError) {
    // The pending exception becomes the returned object, and ownership passes to the caller.
    Ref pending = take_exception();
    if (!pending) return raise_panic("the operation was interrupted without an exception");
    return pending.release();
  }
  if (kind_ == Kind::NoMemory) return PyObject_CallNoArgs(PyExc_MemoryError);  // as PyErr_NoMemory makes it
  PyObject* type = nullptr;
  Ref args;
  if (kind_ == Kind::Mapped) {
    type = mapper_->type();
    if (!type) return nullptr;
    args = Ref(error_arguments_tuple(args_));
  } else {
    type = builtin_type();
    if (!type) return nullptr;
    // A panic with empty text still gets a readable message.
    Ref message(str_from_utf8(args_.message.empty() && kind_ == Kind::Panic
                                  ? std::string_view("unknown error")
                                  : std::string_view(args_.message)));
    // If the str or the tuple cannot be made, args stays empty and the next check returns nullptr
    // with the error set.
    if (message) args = Ref(PyTuple_Pack(1, message.get()));
  }
  if (!args) return nullptr;
  return PyObject_CallObject(type, args.get());
}

}  // namespace corvinthal::py
