#include "sdk/core/error.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvinthal {
namespace {

HttpError connect_refused() {
  HttpError h = HttpError::make("error sending request for url (http://127.0.0.1:1/x)",
                                {"client error (Connect)", "tcp connect error",
                                 "Connection refused (os error 111)"});
  h.no_connection = true;
  return h;
}

TEST(SdkErrorText, DisplayAndFullTextPerVariant) {
  struct Case {
    SdkError error;
    std::string display;
    std::string full;
  };
  JsonError je{"invalid type: integer `5`, expected a string", 1, 12, {}};
  const Case cases[] = {
      {SdkError::authentication_failed("bad key"), "Authentication failed: bad key",
       "Authentication failed: bad key"},
      {SdkError::authorization_failed("nope"), "Authorization failed: nope",
       "Authorization failed: nope"},
      {SdkError::invalid_header_value("failed to parse header value"),
       "Invalid header value: failed to parse header value",
       "Invalid header value: failed to parse header value"},
      {SdkError::client("bad input"), "Client error: bad input", "Client error: bad input"},
      {SdkError::status(404, "missing"), "Server error: 404 Not Found - missing",
       "Server error: 404 Not Found - missing"},
      {SdkError::status(599, "x"), "Server error: 599 <unknown status code> - x",
       "Server error: 599 <unknown status code> - x"},
      {SdkError::status(401, ""), "Server error: 401 Unauthorized - ",
       "Server error: 401 Unauthorized - "},
      {SdkError::event_source("Transport error: reset"), "EventSource error: Transport error: reset",
       "EventSource error: Transport error: reset"},
      {SdkError::json(je), "invalid type: integer `5`, expected a string at line 1 column 12",
       "invalid type: integer `5`, expected a string at line 1 column 12"},
      {SdkError::json(JsonError{"EOF while parsing a value", 0, 0, {}}),
       "EOF while parsing a value", "EOF while parsing a value"},
      {SdkError::decode({PathSegment::field("items"), PathSegment::element(2),
                         PathSegment::field("status")},
                        je),
       "items[2].status: invalid type: integer `5`, expected a string at line 1 column 12",
       "items[2].status: invalid type: integer `5`, expected a string at line 1 column 12"},
      {SdkError::decode({PathSegment::unknown()}, je),
       "invalid type: integer `5`, expected a string at line 1 column 12",
       "invalid type: integer `5`, expected a string at line 1 column 12"},
      {SdkError::http(connect_refused()), "error sending request for url (http://127.0.0.1:1/x)",
       "error sending request for url (http://127.0.0.1:1/x): client error (Connect): tcp "
       "connect error: Connection refused (os error 111)"},
      {SdkError::application(SdkError::Member::ApplicationNotFound, "app"),
       "Application not found: app", "Application not found: app"},
      {SdkError::application_http(HttpError::make("builder error", {"relative URL"})),
       "HTTP request failed: builder error", "HTTP request failed: builder error: relative URL"},
      {SdkError::build_failed("b1", "boom"), "Build failed: b1 - boom", "Build failed: b1 - boom"},
      {SdkError::build_timed_out(7), "Build timed out after 7 attempts",
       "Build timed out after 7 attempts"},
      {SdkError::build(SdkError::Member::InvalidBuildRequest, "x"), "Invalid build request: x",
       "Invalid build request: x"},
      {SdkError::secrets_json(je), "JSON error: " + je.text(), "JSON error: " + je.text()},
      {SdkError::secrets(SdkError::Member::SecretNotFound, "s"), "Secret not found: s",
       "Secret not found: s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.full_text(), c.full);
  }
}

TEST(SdkErrorText, CauseAlreadyEndingTheTextIsNotRepeated) {
  auto e = SdkError::http(HttpError::make("tcp connect error: Connection refused",
                                          {"Connection refused", "", "deeper"}));
  EXPECT_EQ(e.full_text(), "tcp connect error: Connection refused: deeper");
}

TEST(ReasonPhrase, KnownAndUnknown) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(203), "203 Non Authoritative Information");
  EXPECT_EQ(status_text(410), "410 Gone");
  EXPECT_EQ(status_text(425), "425 <unknown status code>");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(MapError, KindsStatusesAndMessages) {
  HttpError timeout = HttpError::make("operation timed out");
  timeout.timeout = true;
  struct Case {
    SdkError error;
    ErrorFamily family;
    ErrorArguments expected;
  };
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
      {SdkError::middleware([] {
         HttpError h = HttpError::make("made before the fork", {"a cause"});
         h.usage = true;
         return h;
       }()),
       ErrorFamily::SandboxClient, {ErrorKind::SdkUsage, std::nullopt, "made before the fork"}},
      {SdkError::middleware_other("layer failed"), ErrorFamily::SandboxClient,
       {ErrorKind::Internal, std::nullopt, "layer failed"}},
      {SdkError::invalid_header_value("failed to parse header value"), ErrorFamily::SandboxClient,
       {ErrorKind::Internal, std::nullopt, "Invalid header value: failed to parse header value"}},
      {SdkError::client("x"), ErrorFamily::ApiClient,
       {ErrorKind::Internal, std::nullopt, "Client error: x"}},
  };
  for (const auto& c : cases) {
    auto got = map_error(c.error, c.family);
    EXPECT_EQ(got, c.expected) << c.error.full_text();
  }
}

TEST(PositiveDurationSecs, AcceptsOnlyPositiveFiniteRepresentableValues) {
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
    ASSERT_FALSE(r.ok()) << v;
    EXPECT_EQ(r.error().kind, ErrorKind::SdkUsage);
    EXPECT_EQ(r.error().status, std::nullopt);
    EXPECT_EQ(r.error().message, "request_timeout_sec must be a positive finite number");
  }
  EXPECT_EQ(positive_duration_secs(0.5, "t").value(), std::chrono::milliseconds(500));
  EXPECT_EQ(positive_duration_secs(1e-10, "t").value(), std::chrono::nanoseconds(0));
  EXPECT_EQ(positive_duration_secs(1.5e-9, "t").value(), std::chrono::nanoseconds(2));
  // Far beyond any timer: saturates instead of overflowing.
  EXPECT_EQ(positive_duration_secs(1e19, "t").value(), std::chrono::nanoseconds::max());
}

TEST(FieldPath, Formatting) {
  using S = PathSegment;
  EXPECT_EQ(format_field_path({}), "");
  EXPECT_EQ(format_field_path({S::element(0)}), "[0]");
  EXPECT_EQ(format_field_path({S::field("a"), S::field("b"), S::element(3), S::element(1)}),
            "a.b[3][1]");
  EXPECT_EQ(format_field_path({S::field("a"), S::unknown(), S::field("c")}), "a.?.c");
}

}  // namespace
}  // namespace corvinthal
