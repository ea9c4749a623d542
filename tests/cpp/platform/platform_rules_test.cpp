// The pure rules of the platform services: the secrets page and its
// timestamps, the printing of build-log events, MIME types of request
// inputs and the build-service path check.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sdk/core/http/client_config.hpp"
#include "sdk/core/json/reader.hpp"
#include "sdk/platform/build_logs.hpp"
#include "sdk/platform/platform_requests.hpp"
#include "sdk/platform/requests.hpp"
#include "sdk/platform/secrets.hpp"

using namespace corvinthal;
using namespace corvinthal::platform;

namespace {

// Every literal passed here is expected to be valid JSON, since the parse result is unwrapped with
// no check.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(Secrets, CreationTimesAsRfc3339) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {123, "1970-01-01T00:00:00.123+00:00"},
      {-1, "1969-12-31T23:59:59.999+00:00"},
      {951782400000, "2000-02-29T00:00:00+00:00"},
      {253402300799999, "9999-12-31T23:59:59.999+00:00"},
      {253402300800000, "+10000-01-01T00:00:00+00:00"},
      {-62135596800000, "0001-01-01T00:00:00+00:00"},
      {-62167219200000, "0000-01-01T00:00:00+00:00"},
      {-62167219200001, "-0001-12-31T23:59:59.999+00:00"},
      {8210266876799999, "+262142-12-31T23:59:59.999+00:00"},
      {8210266876800000, "8210266876800000"},
      {-8334601228800000, "-262143-01-01T00:00:00+00:00"},
      {-8334601228800001, "-8334601228800001"},
      {kMax, "9223372036854775807"},
      {kMin, "-9223372036854775808"},
  };
  // Rows pair a millisecond count since the Unix epoch with its text. Fractional milliseconds
  // appear only when non-zero, and negative counts go back in time: -1 gives 23:59:59.999 of the
  // day before. Years past 9999 take a leading plus. Counts whose year would fall outside -262143
  // to +262142 come back as the bare decimal count, and so do both int64 extremes.
  for (const auto& c : cases) EXPECT_EQ(rfc3339_from_millis(c.ms), c.text) << c.ms;
}

TEST(Secrets, PageCutsAndReducesTheAnswer) {
  // The answer mixes several awkward elements: a record with a repeated name key, where the later
  // value wins; a bare number; an object id; a string timestamp; a float timestamp; and a
  // timestamp too large for int64. Each element still becomes an item. createdAt falls back to the
  // epoch text whenever the timestamp is not a usable integer, and a missing id or name is written
  // as null.
  const json::Value answer = parse(
      R"([{"id":"s1","name":"db","created_at_ms":123,"value":"hidden","name":"db2"},
          7,
          {"id":{"b":1,"a":2},"created_at_ms":"5"},
          {"id":3,"created_at_ms":1.5e3},
          {"created_at_ms":9223372036854775808}])");
  // Items keep the answer's order with their keys sorted. total is the full answer length, and
  // next and prev are always null here.
  EXPECT_EQ(secrets_page_json(answer.as_array(), 100),
            R"({"items":[)"
            R"({"createdAt":"1970-01-01T00:00:00.123+00:00","id":"s1","name":"db2"},)"
            R"({"createdAt":"1970-01-01T00:00:00+00:00","id":null,"name":null},)"
            R"({"createdAt":"1970-01-01T00:00:00+00:00","id":{"a":2,"b":1},"name":null},)"
            R"({"createdAt":"1970-01-01T00:00:00+00:00","id":3,"name":null},)"
            R"({"createdAt":"1970-01-01T00:00:00+00:00","id":null,"name":null}],)"
            R"("pagination":{"next":null,"prev":null,"total":5}})");
  // A page size of zero or below, including the int32 minimum, yields no items, yet total still
  // counts all five elements.
  for (std::int32_t size : {0, -1, std::numeric_limits<std::int32_t>::min()})
    EXPECT_EQ(secrets_page_json(answer.as_array(), size),
              R"({"items":[],"pagination":{"next":null,"prev":null,"total":5}})");
  // A size of 1 cuts the list to its first item.
  EXPECT_EQ(parse(secrets_page_json(answer.as_array(), 1)).find("items")->as_array().size(), 1u);
}

TEST(BuildLogs, EventsBecomePieces) {
  const BuildLogPrefix plain{"p", std::nullopt};
  const BuildLogPrefix red{"p", color_code_for_name("red")};
  const BuildLogPrefix empty{"", std::nullopt};
  using Pieces = std::vector<std::string>;
  // Rules per row. Events that are not objects, and an empty object, print nothing. A pending
  // build prints a queue notice instead of its message. stdout text is printed as is, without an
  // added newline. Other text gets a newline unless it already ends with one. An unknown stream or
  // an empty message with no stream prints nothing. A string timestamp is put before the message
  // and any other timestamp is ignored. A multi-line message becomes one prefixed piece per line,
  // and a colour wraps only the label.
  const struct {
    const char* event;
    const BuildLogPrefix* prefix;
    Pieces pieces;
  } cases[] = {
      {"7", nullptr, {}},
      {R"(["x"])", nullptr, {}},
      {"{}", &plain, {}},
      {R"({"build_status":"pending","message":"m","stream":"stdout"})", nullptr, {"Build waiting in queue...\n"}},
      {R"({"build_status":"running","message":"m"})", nullptr, {"m\n"}},
      {R"({"stream":"stdout","message":"abc"})", nullptr, {"abc"}},
      {R"({"stream":"stdout"})", &plain, {"p: "}},
      {R"({"stream":"stderr"})", &plain, {"p: \n"}},
      {R"({"stream":"stderr","message":"done\n"})", nullptr, {"done\n"}},
      {R"({"stream":"stderr","message":"a\r\n"})", nullptr, {"a\r\n"}},
      {R"({"stream":"other"})", nullptr, {}},
      {R"({"message":""})", nullptr, {}},
      {R"({"message":5,"stream":"info"})", nullptr, {"\n"}},
      {R"({"stream":"info","message":"m","timestamp":"12:00"})", nullptr, {"12:00: m\n"}},
      {R"({"stream":"info","message":"m","timestamp":3})", nullptr, {"m\n"}},
      {R"({"stream":"info","message":"m","timestamp":""})", &empty, {": m\n"}},
      {R"({"stream":"stderr","message":"one\ntwo"})", &red,
       {"\x1b[31mp:\x1b[0m one\n", "\x1b[31mp:\x1b[0m two\n"}},
      {R"({"message":"one\n\ntwo\n"})", &plain, {"p: one\n", "p: \n", "p: two\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(build_log_event_pieces(parse(c.event), c.prefix), c.pieces) << c.event;
  // Colour names match case-sensitively, and the empty name has no code.
  EXPECT_FALSE(color_code_for_name("Red"));
  EXPECT_FALSE(color_code_for_name(""));
  EXPECT_EQ(color_code_for_name("bright_white"), "\x1b[97m");
}

TEST(Requests, MimeTypesOfInputs) {
  // A valid type needs non-empty type and subtype text around one slash, and each parameter after
  // a semicolon needs name=value. Quoted values may hold spaces and escaped quotes, and spaces
  // around the semicolon are allowed.
  for (const char* good : {"text/plain", "application/json; charset=utf-8", "a/b;x=\"q \\\" r\"", "a/b ; x=y;z=w"})
    EXPECT_TRUE(is_mime_type(good)) << good;
  // These are refused: a trailing semicolon, a parameter without '=', a space in the type, an
  // unterminated quote, a CR LF, or an unquoted space in a value.
  for (const char* bad : {"", "text", "text/", "/plain", "text/plain;", "text/plain; x", "a b/c", "a/b; x=\"open",
                          "a/b\r\nX: y", "a/b; x=y z"})
    EXPECT_FALSE(is_mime_type(bad)) << bad;
}

TEST(BuildService, PathsThatLeaveTheOriginAreRefused) {
  const ApiClient api = ApiClient::create(ClientConfig("https://api.example.com")).value();
  // Accepted paths are empty or start with '/' or '?'. Trailing slashes are dropped, so "/svc///"
  // gives "/svc" and "/" gives "". An '@' after a leading slash stays part of the path. Paths
  // starting with '@', ':', '.' or a letter are refused with an error naming the base URL's
  // origin.
  const struct {
    const char* path;
    const char* prefix;  // nullptr: refused
  } cases[] = {
      {"", ""},
      {"/", ""},
      {"/svc///", "/svc"},
      {"/a@b/c", "/a@b/c"},
      {"?q/", "?q"},
      {"@other.host/x", nullptr},
      {":8443/x", nullptr},
      {".evil.com/x", nullptr},
      {"x", nullptr},
  };
  for (const auto& c : cases) {
    auto r = build_service_prefix(api, c.path);
    if (c.prefix) {
      ASSERT_TRUE(r.ok()) << c.path;
      EXPECT_EQ(*r, c.prefix);
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().display(),
                fmt::format("Client error: build service path `{}` would move the request off the API URL's "
                            "origin https://api.example.com",
                            c.path));
    }
  }
}

}  // namespace
