#pragma once
// The one error value of the SDK layers. It carries a variant, its payload,
// the cause chain of whatever lower-level error it wraps and the context its
// callers added on the way up; the binding layer turns it into a Python
// exception (python/binding/error_arguments.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/result.hpp"

namespace corvinthal {

// "404 Not Found"; "599 <unknown status code>" for a status without a
// standard reason phrase.
std::optional<std::string_view> reason_phrase(std::uint16_t status);
std::string status_text(std::uint16_t status);

// An error of the HTTP engine: its own text, the deeper reasons (outermost
// first, down to the operating system's message) and two classifications the
// retry decision and the mappers need.
struct HttpError {
  std::string text;
  std::vector<std::string> causes;
  bool timeout = false;
  // Name resolution, TCP connect or the TLS handshake failed before the
  // request went out.
  bool no_connection = false;
  // The caller's mistake, not the network's (a client used in a process it
  // was not made in): SdkError::http and SdkError::middleware make it a
  // Usage error with this text, never retried.
  bool usage = false;

  static HttpError make(std::string text, std::vector<std::string> causes = {}) {
    return HttpError{std::move(text), std::move(causes), false, false, false};
  }
};

// An error of the JSON reader or writer. line/column are 1-based; 0 means the
// error has no position (writer errors, I/O).
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  std::vector<std::string> causes;  // an I/O error under it, if any

  std::string text() const;
  bool operator==(const JsonError&) const = default;
};

// An operating-system I/O error.
struct IoError {
  std::string text;
  std::vector<std::string> causes;
  int code = 0;  // errno, 0 when not from the OS

  static IoError from_errno(int err);
  static IoError from_errno(int err, std::string_view context);
};

// One segment of the path of a field that failed to decode.
struct PathSegment {
  enum class Kind : std::uint8_t { Field, Index, Unknown };
  Kind kind = Kind::Unknown;
  std::string name;        // Field: field name, map key or variant name
  std::size_t index = 0;   // Index

  static PathSegment field(std::string n) { return {Kind::Field, std::move(n), 0}; }
  static PathSegment element(std::size_t i) { return {Kind::Index, {}, i}; }
  static PathSegment unknown() { return {Kind::Unknown, {}, 0}; }
  bool operator==(const PathSegment&) const = default;
};

// "items[2].status"; empty when no segment is known.
std::string format_field_path(const std::vector<PathSegment>& path);

// Text a caller puts around an error it passes on: what it was doing, which
// resource it was working on, advice for the user.
struct ErrorContext {
  std::string prefix;
  std::string suffix;
  bool operator==(const ErrorContext&) const = default;
};

class SdkError {
 public:
  enum class Variant : std::uint8_t {
    AuthenticationFailed,
    AuthorizationFailed,
    Http,
    Middleware,
    // An application build request the build service would refuse (a part
    // name given twice, a context that is no archive); kept apart from Usage
    // because its text names the build.
    InvalidBuildRequest,
    InvalidHeaderValue,
    Client,
    Io,
    Json,
    Decode,
    Status,
    EventSource,
    // Input the caller must change (an argument, a path value, a request
    // document): refused before anything is sent.
    Usage,
    // An operation that went wrong and has nothing but its own text to say
    // so (a builder command that failed, an answer missing a member).
    Failed,
  };

  // -- construction -------------------------------------------------------
  static SdkError authentication_failed(std::string message);
  static SdkError authorization_failed(std::string message);
  static SdkError http(HttpError e);
  static SdkError middleware(HttpError e);
  // A middleware layer's own failure (no HTTP client error inside).
  static SdkError middleware_other(std::string text, std::vector<std::string> causes = {});
  static SdkError invalid_header_value(std::string message);
  static SdkError client(std::string message);
  static SdkError io(IoError e);
  static SdkError json(JsonError e);
  static SdkError decode(std::vector<PathSegment> path, JsonError e);
  static SdkError status(std::uint16_t status, std::string message);
  static SdkError event_source(std::string message);
  static SdkError usage(std::string message);
  static SdkError invalid_build_request(std::string message);
  static SdkError failed(std::string message);

  // Adds a frame around the text of everything beneath it: the payload and
  // the frames added before. Only the texts change; the variant and the
  // payload stay what they were, so the mapping to an exception kind and
  // the retry decision see the original failure.
  SdkError with_context(ErrorContext frame) &&;
  SdkError with_prefix(std::string prefix) && { return std::move(*this).with_context({std::move(prefix), {}}); }
  SdkError with_suffix(std::string suffix) && { return std::move(*this).with_context({{}, std::move(suffix)}); }

  // -- inspection -----------------------------------------------------------
  Variant variant() const noexcept { return variant_; }
  // The payload message of the text variants (AuthenticationFailed, Status,
  // Client, ...).
  const std::string& message() const noexcept { return message_; }
  std::optional<std::uint16_t> http_status() const noexcept {
    if (variant_ == Variant::Status) return status_;
    return std::nullopt;
  }
  // The HTTP client error of Http and of Middleware wrapping one.
  const HttpError* http_error() const noexcept;
  const JsonError* json_error() const noexcept;
  const IoError* io_error() const noexcept;
  const std::vector<PathSegment>& decode_path() const noexcept { return path_; }
  // Innermost first.
  const std::vector<ErrorContext>& context() const noexcept { return context_; }

  // The display text inside its context: what the retry notice shows.
  std::string display() const;
  // The display text followed by the cause chain, inside the context: the
  // message of every exception built from a variant without its own
  // message.
  std::string full_text() const;

 private:
  SdkError(Variant v) : variant_(v) {}
  static SdkError with_message(Variant v, std::string message);
  std::string own_display() const;
  std::vector<std::string> cause_chain() const;
  std::string in_context(std::string text) const;

  Variant variant_;
  std::uint16_t status_ = 0;
  std::string message_;
  std::optional<HttpError> http_;
  std::optional<JsonError> json_;
  std::optional<IoError> io_;
  std::vector<std::string> other_causes_;  // middleware-layer errors
  std::vector<PathSegment> path_;
  std::vector<ErrorContext> context_;
};

template <class T>
using SdkResult = Result<T, SdkError>;

}  // namespace corvinthal
