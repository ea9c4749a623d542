// What SDK errors become in Python: kinds, statuses and messages per client
// family, and the seconds arguments.

#include "python/binding/error_arguments.hpp"

#include <gtest/gtest.h>

#include "support/http_errors.hpp"

#include <cmath>
#include <limits>

namespace corvinthal::py {
namespace {

using cvt_test::connect_refused;

TEST(MapError, KindsStatusesAndMessages) {
  // The timeout flag is set after construction. The same kind of message without the flag ("body
  // read failed" below) maps to Internal, not Connection.
  HttpError timeout = HttpError::make("operation timed out");
  timeout.timeout = true;
  // One row of the table: an SDK error, the client family it surfaced through, and the kind,
  // optional status and message that map_error must yield for that pair.
  struct Case {
    SdkError error;
    ErrorFamily family;
    ErrorArguments expected;
  };
  // The status depends on the family. A timeout yields 504 for sandbox and document clients, and
  // connection refused yields 503 for the sandbox client, but the API client gets no status for
  // either. Connection messages keep the full cause chain.
  const Case cases[] = {
      {SdkError::authentication_failed("Unauthorized"), ErrorFamily::SandboxClient,
       {ErrorKind::SdkUsage, 401, "Unauthorized"}},
      {SdkError::authorization_failed("Forbidden"), ErrorFamily::ApiClient,
       {ErrorKind::SdkUsage, 403, "Forbidden"}},
      {SdkError::status(404, "missing"), ErrorFamily::SandboxClient,
       {ErrorKind::RemoteApi, 404, "missing"}},
      {SdkError::http(timeout), ErrorFamily::SandboxClient,
       {ErrorKind::Connection, 504, "operation timed out"}},
      {SdkError::middleware(timeout), ErrorFamily::DocumentAiClient,
       {ErrorKind::Connection, 504, "operation timed out"}},
      {SdkError::http(timeout), ErrorFamily::ApiClient,
       {ErrorKind::Connection, std::nullopt, "operation timed out"}},
      {SdkError::middleware(connect_refused()), ErrorFamily::SandboxClient,
       {ErrorKind::Connection, 503, connect_refused().text + ": client error (Connect): tcp connect "
                                                             "error: Connection refused (os error 111)"}},
      {SdkError::middleware(connect_refused()), ErrorFamily::ApiClient,
       {ErrorKind::Connection, std::nullopt,
        connect_refused().text +
            ": client error (Connect): tcp connect error: Connection refused (os error 111)"}},
      {SdkError::http(HttpError::make("body read failed")), ErrorFamily::SandboxClient,
       {ErrorKind::Internal, std::nullopt, "body read failed"}},
      {SdkError::middleware_other("layer failed"), ErrorFamily::SandboxClient,
       {ErrorKind::Internal, std::nullopt, "layer failed"}},
      {SdkError::invalid_header_value("failed to parse header value"), ErrorFamily::SandboxClient,
       {ErrorKind::Internal, std::nullopt, "Invalid header value: failed to parse header value"}},
      {SdkError::client("x"), ErrorFamily::ApiClient,
       {ErrorKind::Internal, std::nullopt, "Client error: x"}},
      {SdkError::usage("namespace must not be empty, \".\" or \"..\""), ErrorFamily::SandboxClient,
       {ErrorKind::SdkUsage, std::nullopt, "namespace must not be empty, \".\" or \"..\""}},
      // Context changes the texts, never the kind or the status.
      {SdkError::status(502, "bad gateway").with_suffix(" (while waiting)"), ErrorFamily::SandboxClient,
       {ErrorKind::RemoteApi, 502, "bad gateway"}},
      {SdkError::middleware(connect_refused()).with_prefix("upload: "), ErrorFamily::ApiClient,
       {ErrorKind::Connection, std::nullopt,
        "upload: " + connect_refused().text +
            ": client error (Connect): tcp connect error: Connection refused (os error 111)"}},
      // The image builds: their own kind, no status and the display text
      // (no cause chain), whatever the failure.
      {SdkError::status(404, "missing"), ErrorFamily::SandboxImageBuild,
       {ErrorKind::SandboxImageBuild, std::nullopt, "Server error: 404 Not Found - missing"}},
      {SdkError::middleware(connect_refused()), ErrorFamily::SandboxImageImport,
       {ErrorKind::SandboxImageImport, std::nullopt, connect_refused().text}},
      {SdkError::usage("bad").with_suffix(" (builder sandbox: sb, build: b)"), ErrorFamily::SandboxImageBuild,
       {ErrorKind::SandboxImageBuild, std::nullopt, "bad (builder sandbox: sb, build: b)"}},
  };
  // Every row is checked even after a mismatch, so one run reports all failing pairs.
  for (const auto& c : cases) {
    auto got = map_error(c.error, c.family);
    // The full text is streamed on failure so a mismatching row can be told apart from others with
    // the same message.
    EXPECT_EQ(got, c.expected) << c.error.full_text();
  }
}

TEST(PositiveDurationSecs, AcceptsOnlyPositiveFiniteRepresentableValues) {
  // The rejected values are zero of either sign, negatives, both infinities, NaN, and two values
  // large enough to be refused outright. 1e19 is not among them: it is smaller than the smallest
  // large value here and is expected to be accepted.
  const double bad[] = {0.0,
                        -0.0,
                        -1.0,
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(),
                        std::nan(""),
                        18446744073709551616.0,
                        1e300};
  for (double v : bad) {
    auto r = positive_duration_secs(v, "request_timeout_sec");
    // ASSERT rather than EXPECT, because the error() calls below are only meaningful on a failed
    // result.
    ASSERT_FALSE(r.ok()) << v;
    EXPECT_EQ(r.error().kind, ErrorKind::SdkUsage);
    EXPECT_EQ(r.error().status, std::nullopt);
    // The message names the argument passed in, so each caller's parameter name reaches the Python
    // user.
    EXPECT_EQ(r.error().message, "request_timeout_sec must be a positive finite number");
  }
  // Seconds convert to chrono durations: 0.5 s compares equal to 500 ms.
  EXPECT_EQ(positive_duration_secs(0.5, "t").value(), std::chrono::milliseconds(500));
  // 1e-10 s is 0.1 ns and rounds down to zero. The input itself was positive, so it is accepted
  // even though a literal zero is not.
  EXPECT_EQ(positive_duration_secs(1e-10, "t").value(), std::chrono::nanoseconds(0));
  // 1.5e-9 s is 1.5 ns and yields 2 ns, so a half nanosecond rounds up rather than being
  // truncated.
  EXPECT_EQ(positive_duration_secs(1.5e-9, "t").value(), std::chrono::nanoseconds(2));
  // Far beyond any timer: saturates instead of overflowing.
  EXPECT_EQ(positive_duration_secs(1e19, "t").value(), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace corvinthal::py
