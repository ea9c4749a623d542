// multipart/form-data bodies as they go over the wire.

#include <gtest/gtest.h>

#include <regex>

#include "sdk/core/http/multipart.hpp"

using namespace corvinthal;

// Checks the boundary's shape, file-name escaping and the exact bytes of a finished form,
// including a part with an empty body and a form with no parts.
TEST(Multipart, BoundariesNamesAndParts) {
  EXPECT_TRUE(std::regex_match(multipart_boundary(), std::regex("(?:[0-9a-f]{16}-){3}[0-9a-f]{16}")));
  // Quote, CR and LF become percent escapes, while backslash, tab and multibyte UTF-8 pass through
  // unchanged.
  EXPECT_EQ(escape_form_file_name("a\"b\rc\nd\\e\tf\xC3\xA9"), "a%22b%0Dc%0Ad\\e\tf\xC3\xA9");
  MultipartForm f("B");
  f.part("file", "", "n");
  EXPECT_EQ(f.content_type(), "multipart/form-data; boundary=B");
  f.text("k\"", "v").part("p", "x", std::nullopt, "text/plain");
  EXPECT_EQ(std::move(f).finish(),
            "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"n\"\r\n\r\n\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"k%22\"\r\n\r\nv\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"p\"\r\nContent-Type: text/plain\r\n\r\nx\r\n"
            "--B--\r\n");
  // With no parts, only the closing delimiter is written.
  EXPECT_EQ(std::move(MultipartForm("B")).finish(), "--B--\r\n");
}
