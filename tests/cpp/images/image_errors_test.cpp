// The wording of the image builds' failures: the texts Python shows, and the
// failure underneath that the forms leave as it was.

#include "sdk/images/image_errors.hpp"

#include <gtest/gtest.h>

#include "support/http_errors.hpp"

namespace corvinthal::images {
namespace {

TEST(ImageErrors, DisplayTexts) {
  const std::pair<SdkError, std::string> cases[] = {
      {SdkError::usage("bad"), "bad"},
      {SdkError::failed("boom"), "boom"},
      {http_failure(HttpError::make("timed out")), "HTTP request failed: timed out"},
      // The HTTP form quotes the client error's own text, not its causes.
      {http_failure(cvt_test::connect_refused()),
       "HTTP request failed: error sending request for url (http://127.0.0.1:1/x)"},
      {transport_failure(SdkError::middleware(HttpError::make("reset"))), "HTTP request failed: reset"},
      {transport_failure(SdkError::status(500, "x")), "Server error: 500 Internal Server Error - x"},
      {io_failure(IoError{"disk full", {}, 28}), "IO error: disk full"},
      // The I/O form quotes the I/O error whole, each cause as it came.
      {io_failure(IoError{"cannot write", {"Disk quota exceeded (os error 122)", "", "cannot write"}, 122}),
       "IO error: cannot write: Disk quota exceeded (os error 122): cannot write"},
      {io_failure(2, "cannot open /x"), "IO error: cannot open /x: No such file or directory (os error 2)"},
      {SdkError::json(JsonError{"expected value", 1, 5, {}}), "expected value at line 1 column 5"},
      {SdkError::json(JsonError{"no position", 0, 0, {}}), "no position"},
      {SdkError::client("nope"), "Client error: nope"},
      // A diagnosed failure inside a builder sandbox: the failure, the
      // advice on its own line, then the two ids.
      {in_builder_sandbox(with_hint(SdkError::failed("builder exited with 137"), "Try a larger disk."), "sb-1",
                          "build-2"),
       "builder exited with 137\nTry a larger disk. (builder sandbox: sb-1, build: build-2)"},
      {in_builder_sandbox(io_failure(IoError{"gone", {}, 0}), "sb", "b"),
       "IO error: gone (builder sandbox: sb, build: b)"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.display(), text);
    const SdkError copy = error;
    EXPECT_EQ(copy.display(), text);
  }
}

TEST(ImageErrors, FormsKeepTheFailureUnderneath) {
  HttpError timeout = HttpError::make("timed out");
  timeout.timeout = true;
  const SdkError http = in_builder_sandbox(http_failure(timeout), "sb", "b");
  ASSERT_NE(http.http_error(), nullptr);
  EXPECT_TRUE(http.http_error()->timeout);
  EXPECT_EQ(io_failure(2, "cannot open /x").io_error()->code, 2);
  const SdkError status = with_hint(SdkError::status(503, "busy"), "wait");
  EXPECT_EQ(status.http_status(), 503);
  EXPECT_EQ(status.message(), "busy");

  EXPECT_TRUE(is_http_failure(http_failure(timeout)));
  EXPECT_TRUE(is_http_failure(transport_failure(SdkError::http(timeout))));
  EXPECT_FALSE(is_http_failure(SdkError::http(timeout)));
  EXPECT_FALSE(is_http_failure(http));
}

}  // namespace
}  // namespace corvinthal::images
