#pragma once
// The wording of the image builds' failures. A build fails with an SdkError
// like every other operation; its display text is the message Python
// finally sees, so the forms below add the words the builds' users know
// around the failure they wrap.

#include <string_view>

#include "sdk/core/error.hpp"

namespace corvinthal::images {

// "HTTP request failed: {}" with the HTTP client error's own text: a request
// on the image service road that could not be built, sent or read.
SdkError http_failure(HttpError e);
// The HTTP client error inside e in the form above; any other failure as
// it is (a refused status keeps its own text).
SdkError transport_failure(const SdkError& e);
// Whether e is that form, with nothing added since. A client's own
// transport failure, passed on as it came, is not: the builder sandbox
// waits treat the two differently.
bool is_http_failure(const SdkError& e);

// "IO error: {}" with the I/O error's whole text, its causes included.
SdkError io_failure(IoError e);
// The same for a failed system call: "IO error: {what}: {system text}".
SdkError io_failure(int err, std::string_view what);

// A failure inside the builder sandbox, with the two ids it ran under:
// "{failure} (builder sandbox: {}, build: {})".
SdkError in_builder_sandbox(SdkError e, std::string_view builder_sandbox_id, std::string_view build_id);
// A diagnosed failure: its text, then the advice on a line of its own.
SdkError with_hint(SdkError e, std::string_view hint);

}  // namespace corvinthal::images
