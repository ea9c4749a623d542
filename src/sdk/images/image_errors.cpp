/*
 * Words the image builds' failures by wrapping an SdkError: a shared context frame for HTTP
 * failures, a prefix for I/O ones, and suffixes for sandbox ids and hints. is_http_failure
 * recognises the HTTP form by comparing against the same frame that http_failure adds, so the two
 * must stay in step.
 */
#include "sdk/images/image_errors.hpp"

#include <fmt/format.h>

namespace corvinthal::images {

namespace {

// Built once on first use and shared, so the frame that is added and the frame that is compared
// are the same value.
const ErrorContext& http_failure_frame() {
  static const ErrorContext frame{"HTTP request failed: ", {}};
  return frame;
}

}  // namespace

SdkError http_failure(HttpError e) { return SdkError::http(std::move(e)).with_context(http_failure_frame()); }

SdkError transport_failure(const SdkError& e) {
  if (const HttpError* http = e.http_error()) return http_failure(*http);
  return e;
}

bool is_http_failure(const SdkError& e) {
  // Exactly one context entry is accepted, and it must equal the shared frame.
  return e.http_error() != nullptr && e.context().size() == 1 && e.context().front() == http_failure_frame();
}

SdkError io_failure(IoError e) {
  // The message quotes the I/O error whole; its causes are folded into the
  // text, every one of them, as the system gave them.
  std::string text = std::move(e.text);
  for (const auto& cause : e.causes)
    if (!cause.empty()) text += ": " + cause;
  return SdkError::io(IoError{std::move(text), {}, e.code}).with_prefix("IO error: ");
}

SdkError io_failure(int err, std::string_view what) { return io_failure(IoError::from_errno(err, what)); }

SdkError in_builder_sandbox(SdkError e, std::string_view builder_sandbox_id, std::string_view build_id) {
  return std::move(e).with_suffix(fmt::format(" (builder sandbox: {}, build: {})", builder_sandbox_id, build_id));
}

SdkError with_hint(SdkError e, std::string_view hint) {
  return std::move(e).with_suffix(fmt::format("\n{}", hint));
}

}  // namespace corvinthal::images
