/*
 * Checks the text that SdkError produces for each variant, and how context frames wrap it.
 * display() and full_text() agree except for HTTP transport errors, whose full text appends the
 * cause chain. Context added with with_prefix, with_suffix or with_context changes only the text,
 * never the variant or payload. The other tests cover turning usage-flagged HTTP failures into
 * Usage errors, status reason phrases, and the formatting of decode field paths.
 */
#include "sdk/core/error.hpp"

#include <gtest/gtest.h>

#include "support/http_errors.hpp"

#include <cmath>
#include <limits>

namespace corvinthal {
namespace {

using cvt_test::connect_refused;

// Status text is the code, its reason phrase, " - " and the message, even when the message is
// empty. JSON errors append "at line L column C" only when line is non-zero. A decode path holding
// only an unknown segment adds no prefix. Frames apply in call order: each with_prefix goes
// outside everything added before it.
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
      {SdkError::invalid_build_request("x"), "Invalid build request: x", "Invalid build request: x"},
      {SdkError::failed("builder exited"), "builder exited", "builder exited"},
      // Context wraps the whole text, cause chain included, innermost
      // frame first.
      {SdkError::http(connect_refused()).with_prefix("upload: ").with_suffix(" (try 2)").with_prefix("[push] "),
       "[push] upload: error sending request for url (http://127.0.0.1:1/x) (try 2)",
       "[push] upload: error sending request for url (http://127.0.0.1:1/x): client error (Connect): tcp "
       "connect error: Connection refused (os error 111) (try 2)"},
  };
  // Each case checks both renderings.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.full_text(), c.full);
  }
}

// The copy SdkError(plain) is framed, so `plain` keeps an empty context, as checked below.
TEST(SdkErrorContext, LeavesVariantAndPayloadAlone) {
  const SdkError plain = SdkError::status(503, "busy");
  const SdkError framed = SdkError(plain).with_context({"waiting: ", " (sandbox sb-1)"});
  EXPECT_EQ(framed.variant(), SdkError::Variant::Status);
  EXPECT_EQ(framed.http_status(), 503);
  EXPECT_EQ(framed.message(), "busy");
  EXPECT_EQ(framed.context(), (std::vector<ErrorContext>{{"waiting: ", " (sandbox sb-1)"}}));
  EXPECT_TRUE(plain.context().empty());
  EXPECT_EQ(framed.display(), "waiting: Server error: 503 Service Unavailable - busy (sandbox sb-1)");
}

TEST(SdkErrorText, CauseAlreadyEndingTheTextIsNotRepeated) {
  // The first cause is already the end of the message, so it is not repeated, and the empty cause
  // adds nothing. That leaves only "deeper" appended after ": ".
  auto e = SdkError::http(HttpError::make("tcp connect error: Connection refused",
                                          {"Connection refused", "", "deeper"}));
  EXPECT_EQ(e.full_text(), "tcp connect error: Connection refused: deeper");
}

// A transfer refused because of how the caller used the client (the client
// of a parent process used after a fork) is a usage error, however it is
// wrapped: never a transport failure, so never retried.
TEST(SdkErrorFromHttp, UsageFailuresBecomeUsageErrors) {
  // Setting `usage` makes both constructors yield a Usage error. The error keeps the HttpError's
  // message but no http_error.
  HttpError refused = HttpError::make("made before the fork", {"a cause"});
  refused.usage = true;
  for (const SdkError& e : {SdkError::http(refused), SdkError::middleware(refused)}) {
    EXPECT_EQ(e.variant(), SdkError::Variant::Usage);
    EXPECT_EQ(e.message(), "made before the fork");
    EXPECT_EQ(e.http_error(), nullptr);
  }
}

// Codes missing from the phrase table print "<unknown status code>"; 425 and 599 are among them.
// Phrases that are present are spelled as the table has them, as 203 shows.
TEST(ReasonPhrase, KnownAndUnknown) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(203), "203 Non Authoritative Information");
  EXPECT_EQ(status_text(410), "410 Gone");
  EXPECT_EQ(status_text(425), "425 <unknown status code>");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// Field names are joined with dots, element indices go in brackets with no dot, unknown segments
// show as "?", and an empty path gives an empty string.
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
