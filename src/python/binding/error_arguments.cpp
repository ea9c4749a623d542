/*
 * Turns an SdkError into the (kind, status, message) parts of a Python exception, names each kind
 * as text, and checks seconds arguments. map_error decides in three stages. First, the image build
 * and import families override everything. Next, the error's variant picks a kind and status.
 * Last, for any other error, a transport failure becomes a connection error, and whatever remains
 * is internal with the full text.
 */
#include "python/binding/error_arguments.hpp"

#include <fmt/format.h>

#include <cmath>

#include "sdk/core/durations.hpp"

namespace corvinthal::py {

std::string_view error_kind_text(ErrorKind k) {
  switch (k) {
    case ErrorKind::SdkUsage:
      return "sdk_usage";
    case ErrorKind::RemoteApi:
      return "remote_api";
    case ErrorKind::Connection:
      return "connection";
    case ErrorKind::Internal:
      return "internal";
    case ErrorKind::SandboxImageBuild:
      return "sandbox_image_build";
    case ErrorKind::SandboxImageImport:
      return "sandbox_image_import";
  }
  // Reached only for a value outside the enumerators, which then reads as internal.
  return "internal";
}

ErrorArguments map_error(const SdkError& e, ErrorFamily family) {
  switch (family) {
    case ErrorFamily::SandboxImageBuild:
      return {ErrorKind::SandboxImageBuild, std::nullopt, e.display()};
    case ErrorFamily::SandboxImageImport:
      return {ErrorKind::SandboxImageImport, std::nullopt, e.display()};
    default:
      break;
  }
  switch (e.variant()) {
    case SdkError::Variant::AuthenticationFailed:
      // Authentication and authorization failures count as usage errors with a fixed 401 or 403,
      // not as remote API errors.
      return {ErrorKind::SdkUsage, 401, e.message()};
    case SdkError::Variant::AuthorizationFailed:
      return {ErrorKind::SdkUsage, 403, e.message()};
    case SdkError::Variant::Status:
      return {ErrorKind::RemoteApi, e.http_status(), e.message()};
    case SdkError::Variant::Usage:
      return usage_error(e.message());
    default:
      break;
  }
  // Every other variant starts out internal, carrying the full text rather than the short message.
  ErrorArguments args{ErrorKind::Internal, std::nullopt, e.full_text()};
  if (const HttpError* h = e.http_error()) {
    // SandboxClient and DocumentAiClient get a status here; ApiClient keeps None. For example, a
    // DocumentAiClient timeout gives ("connection", 504, full text).
    const bool sandbox_family = family != ErrorFamily::ApiClient;
    // A timeout is checked first, so an error flagged both ways gets 504.
    if (h->timeout) {
      args.kind = ErrorKind::Connection;
      if (sandbox_family) args.status = 504;
    } else if (h->no_connection) {
      args.kind = ErrorKind::Connection;
      if (sandbox_family) args.status = 503;
    }
  }
  return args;
}

// Gives nanoseconds on success; for example 0.5 becomes 500000000 ns.
Result<std::chrono::nanoseconds, ErrorArguments> positive_duration_secs(double secs,
                                                                        std::string_view name) {
  // 2^64 seconds and more cannot be a duration at all; refuse them like any
  // other unusable value rather than converting out of range.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // A NaN fails the first test because every comparison with NaN is false, and infinity fails
  // isfinite.
  if (!(secs > 0.0) || !std::isfinite(secs) || secs >= kTwoTo64)
    return fail(usage_error(fmt::format("{} must be a positive finite number", name)));
  // Durations beyond ~292 years saturate: no timer can tell them apart.
  return saturating_duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::nano>(std::nearbyint(secs * 1e9)));
}

}  // namespace corvinthal::py
