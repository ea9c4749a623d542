#pragma once
// What an SdkError becomes in Python: the (kind, status or None, message)
// arguments of the exception of a client family. Free of Python.h, so that
// the mapping is tested with the SDK.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/core/error.hpp"

namespace corvinthal::py {

// The last two are the image build functions' own: every failure of a
// build or an import, whatever its cause.
enum class ErrorKind : std::uint8_t { SdkUsage, RemoteApi, Connection, Internal, SandboxImageBuild, SandboxImageImport };
std::string_view error_kind_text(ErrorKind k);

struct ErrorArguments {
  ErrorKind kind = ErrorKind::Internal;
  std::optional<std::uint16_t> status;
  std::string message;

  std::string_view kind_text() const { return error_kind_text(kind); }
  bool operator==(const ErrorArguments&) const = default;
};

// Which exception family the error becomes. The sandbox-family mappers
// attach 504 to timeouts and 503 to connection failures; the API client's
// does not. The image build functions' families give every failure their
// own kind, no status and the error's display text, whatever its cause.
enum class ErrorFamily : std::uint8_t {
  ApiClient,
  SandboxClient,
  DocumentAiClient,
  SandboxImageBuild,
  SandboxImageImport,
};

ErrorArguments map_error(const SdkError& e, ErrorFamily family);

// A usage error raised before any request: kind "sdk_usage", no status.
inline ErrorArguments usage_error(std::string message) {
  return ErrorArguments{ErrorKind::SdkUsage, std::nullopt, std::move(message)};
}

// A seconds argument turned into a duration: positive, finite and below
// 2^64 seconds, rounded to the nearest nanosecond. Otherwise the usage error
// "{name} must be a positive finite number".
Result<std::chrono::nanoseconds, ErrorArguments> positive_duration_secs(double secs,
                                                                        std::string_view name);

}  // namespace corvinthal::py
