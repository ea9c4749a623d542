#pragma once
// The one error value of the sandbox image builds. Its display text is the
// message Python finally sees, so every form fixes its own wording.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/core/error.hpp"

namespace corvinthal::images {

class SandboxImageError {
 public:
  enum class Kind : unsigned char {
    Context,        // source, then " (builder sandbox: {}, build: {})"
    WithHint,       // source, a newline, the hint
    InvalidInput,   // refused arguments
    Configuration,  // settings that cannot work together
    Http,           // "HTTP request failed: {}"
    Io,             // "IO error: {}"
    Json,           // the JSON error's own text
    Sdk,            // the SdkError's own text
    Failed,         // anything else that went wrong and has only a text
  };

  static SandboxImageError context(std::string builder_sandbox_id, std::string build_id,
                                   SandboxImageError source);
  static SandboxImageError with_hint(std::string hint, SandboxImageError source);
  static SandboxImageError invalid_input(std::string message);
  static SandboxImageError configuration(std::string message);
  static SandboxImageError failed(std::string message);
  static SandboxImageError http(HttpError e);
  static SandboxImageError io(IoError e);
  static SandboxImageError json(JsonError e);
  static SandboxImageError sdk(SdkError e);

  // The Io form for a failed system call: "{what}: {system text}".
  static SandboxImageError io_errno(int err, std::string_view what);

  Kind kind() const noexcept { return kind_; }
  // The text of InvalidInput, Configuration and Failed; the hint of WithHint.
  const std::string& message() const noexcept { return message_; }
  const std::string& builder_sandbox_id() const noexcept { return builder_sandbox_id_; }
  const std::string& build_id() const noexcept { return build_id_; }
  // The wrapped error of Context and WithHint.
  const SandboxImageError* source() const noexcept { return source_.get(); }
  const SdkError* sdk_error() const noexcept { return sdk_ ? &*sdk_ : nullptr; }
  const HttpError* http_error() const noexcept { return http_ ? &*http_ : nullptr; }
  const IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }
  const JsonError* json_error() const noexcept { return json_ ? &*json_ : nullptr; }

  std::string display() const;

 private:
  explicit SandboxImageError(Kind k) : kind_(k) {}

  Kind kind_;
  std::string message_;
  std::string builder_sandbox_id_;
  std::string build_id_;
  // Errors are values that get copied along the way; the nested source is
  // immutable, so copies can share it.
  std::shared_ptr<const SandboxImageError> source_;
  std::optional<SdkError> sdk_;
  std::optional<HttpError> http_;
  std::optional<IoError> io_;
  std::optional<JsonError> json_;
};

template <class T>
using ImageResult = Result<T, SandboxImageError>;

}  // namespace corvinthal::images
