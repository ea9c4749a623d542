/*
 * Checks how a process reference is classified and turned into a URL path. For each case,
 * ProcessRef::parse decides whether the text is a PID. process_path builds
 * "/api/v1/processes/<segment>/output" and refuses empty, "." and "..". The cases cover leading
 * zeros, one past the u64 maximum (18446744073709551616, which becomes a name), signs, spaces,
 * slashes and a digit from another script, all of which stay names and are percent-encoded.
 */
#include "sdk/sandboxes/process_ref.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sdk/core/json/writer.hpp"

namespace corvinthal::sandboxes {
namespace {

TEST(ProcessRef, ParsesPidsAndNames) {
  // Each case pairs an input with whether it is a PID and the full path it should produce.
  struct Case {
    std::string text;
    bool pid;
    std::string path;  // empty: refused
  };
  const Case cases[] = {
      {"42", true, "/api/v1/processes/42/output"},
      {"0042", true, "/api/v1/processes/42/output"},
      {"0", true, "/api/v1/processes/0/output"},
      {"18446744073709551615", true, "/api/v1/processes/18446744073709551615/output"},
      {"18446744073709551616", false, "/api/v1/processes/18446744073709551616/output"},
      {"-1", false, "/api/v1/processes/-1/output"},
      {"+7", false, "/api/v1/processes/%2B7/output"},
      {"7a", false, "/api/v1/processes/7a/output"},
      {" 7", false, "/api/v1/processes/%207/output"},
      {"web/api", false, "/api/v1/processes/web%2Fapi/output"},
      {"a.b_c-d~e", false, "/api/v1/processes/a.b_c-d~e/output"},
      {"50%\xc3\xa9", false, "/api/v1/processes/50%25%C3%A9/output"},
      {"\xd9\xa3", false, "/api/v1/processes/%D9%A3/output"},  // a digit of another script
      // Segments the server would resolve against their neighbours.
      {"", false, ""},
      {".", false, ""},
      {"..", false, ""},
  };
  for (const auto& c : cases) {
    auto ref = ProcessRef::parse(c.text);
    EXPECT_EQ(ref.is_pid(), c.pid) << c.text;
    // The path is built from the raw text. A PID is written back in plain decimal, so "0042" gives
    // "42". A name is percent-encoded byte by byte, keeping '.', '_', '-' and '~': '+' becomes
    // %2B, '/' becomes %2F and 'é' becomes %C3%A9.
    auto path = process_path(c.text, "/output");
    if (c.path.empty()) {
      ASSERT_FALSE(path.ok()) << c.text;
      // The same refusal message covers all three reserved segments.
      EXPECT_EQ(path.error().display(), R"(process must not be empty, "." or "..")");
    } else {
      ASSERT_TRUE(path.ok()) << c.text;
      EXPECT_EQ(*path, c.path);
    }
  }
  // Equality compares parsed values, so leading zeros make no difference. path_segment returns a
  // result that must be dereferenced.
  EXPECT_EQ(ProcessRef::parse("0042"), ProcessRef::pid(42));
  EXPECT_EQ(*ProcessRef::pid(7).path_segment(), "7");
}

TEST(ProcessRef, PayloadJson) {
  for (const char* ok : {"null", "[]", "12", " {\"command\":\"sh\",\"b\":1,\"b\":2} "}) {
    auto v = parse_payload_json(ok);
    EXPECT_TRUE(v.ok()) << ok;
  }
  EXPECT_EQ(json::write(*parse_payload_json(R"({"z":1,"a":2,"z":3})")), R"({"a":2,"z":3})");

  auto empty = parse_payload_json("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().variant(), SdkError::Variant::Usage);
  EXPECT_EQ(empty.error().message(), "invalid JSON payload: EOF while parsing a value at line 1 column 0");

  auto trailing = parse_payload_json("{} x");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().message(), "invalid JSON payload: trailing characters at line 1 column 4");
}

}  // namespace
}  // namespace corvinthal::sandboxes
