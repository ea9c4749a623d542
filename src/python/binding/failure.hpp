#pragma once
// How a call that did not succeed crosses back to Python. The value is made
// without the interpreter lock (the drivers map the final SdkError before
// they take the lock back); the exception object is made when it is raised
// or set on a future.

#include <string>

#include "python/binding/module_parts.hpp"
#include "python/binding/py.hpp"
#include "python/binding/error_arguments.hpp"
#include "sdk/core/error.hpp"

namespace corvinthal::py {

// A client class's mapping of SdkError to its exception type and
// (kind, status or None, message) arguments.
struct ExceptionMapper {
  PyObject* (*type)();  // created once per process
  ErrorFamily family;
};

inline constexpr ExceptionMapper to_sandbox_client_error{sandbox_client_error_type,
                                                         ErrorFamily::SandboxClient};
inline constexpr ExceptionMapper to_api_client_error{api_client_error_type, ErrorFamily::ApiClient};
inline constexpr ExceptionMapper to_document_ai_client_error{document_ai_client_error_type,
                                                             ErrorFamily::DocumentAiClient};
inline constexpr ExceptionMapper to_sandbox_image_build_error{sandbox_client_error_type,
                                                              ErrorFamily::SandboxImageBuild};
inline constexpr ExceptionMapper to_sandbox_image_import_error{sandbox_client_error_type,
                                                               ErrorFamily::SandboxImageImport};

class Failure {
 public:
  // The class's exception with these arguments (local checks).
  static Failure raised(const ExceptionMapper& mapper, ErrorArguments args) {
    return Failure(Kind::Mapped, &mapper, std::move(args));
  }
  // The final failure of an operation, through the class's mapping.
  static Failure mapped(const ExceptionMapper& mapper, const SdkError& e) {
    return raised(mapper, map_error(e, mapper.family));
  }
  // The interpreter's ValueError (for the few checks that raise it).
  static Failure value_error(std::string message) {
    return Failure(Kind::ValueError, nullptr, {ErrorKind::Internal, std::nullopt, std::move(message)});
  }
  // The interpreter's OSError (local file work).
  static Failure os_error(std::string message) {
    return Failure(Kind::OsError, nullptr, {ErrorKind::Internal, std::nullopt, std::move(message)});
  }
  // The interpreter's RuntimeError (the function agent's failures).
  static Failure runtime_error(std::string message) {
    return Failure(Kind::RuntimeError, nullptr, {ErrorKind::Internal, std::nullopt, std::move(message)});
  }
  // An internal fault: the binding layer's panic exception.
  static Failure panic(std::string text) {
    return Failure(Kind::Panic, nullptr, {ErrorKind::Internal, std::nullopt, std::move(text)});
  }

  // The Python exception already set on the calling thread (a signal
  // handler raised while the call waited); raise() leaves it as it is.
  static Failure python_error_set() {
    return Failure(Kind::PythonError, nullptr, {ErrorKind::Internal, std::nullopt, {}});
  }

  // The exception in flight where an operation ran (call inside a catch
  // block; needs no lock): MemoryError for a failed allocation, as argument
  // parsing gives it, and a panic with the exception's text for anything
  // else (a MemoryError when even that text cannot be copied).
  static Failure from_current_exception() noexcept;

  bool is_panic() const noexcept { return kind_ == Kind::Panic; }
  // The arguments of a mapped failure (the message alone for the others).
  const ErrorArguments& arguments() const noexcept { return args_; }

  // With the lock held: sets the exception and returns nullptr.
  PyObject* raise() const;
  // With the lock held: a new exception object, or nullptr with an error set.
  PyObject* make_exception() const;

 private:
  enum class Kind : unsigned char { Mapped, ValueError, OsError, RuntimeError, Panic, PythonError, NoMemory };
  static Failure no_memory() noexcept {
    return Failure(Kind::NoMemory, nullptr, {ErrorKind::Internal, std::nullopt, {}});
  }
  PyObject* builtin_type() const;
  Failure(Kind k, const ExceptionMapper* m, ErrorArguments a)
      : kind_(k), mapper_(m), args_(std::move(a)) {}

  Kind kind_;
  const ExceptionMapper* mapper_;
  ErrorArguments args_;
};

// The failure forms a method body may return, turned into a Failure of the
// class whose mapper is given.
inline Failure to_failure(const ExceptionMapper&, Failure f) { return f; }
inline Failure to_failure(const ExceptionMapper& m, ErrorArguments a) {
  return Failure::raised(m, std::move(a));
}
inline Failure to_failure(const ExceptionMapper& m, const SdkError& e) { return Failure::mapped(m, e); }

}  // namespace corvinthal::py
