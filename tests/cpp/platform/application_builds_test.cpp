// Application builds: the records' reading and writing rules, and the three
// operations against the fake platform, the creation's multipart form read
// back by Python's MIME parser.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/core/async/runtime.hpp"
#include "sdk/core/encoding/base64.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/platform/application_builds.hpp"
#include "support/fake_platform.hpp"

namespace corvinthal::platform {
namespace {

using runtime::block_on;

// Every test shares one fake server; the fixture resets it so recorded requests and counts start
// fresh.
cvt_test::FakePlatform& fake() { return cvt_test::FakePlatform::shared(); }

// The suffix is appended to the fake's URL, which lets a test give the base URL a path of its own.
ApiClient api(std::string suffix = "") {
  return ApiClient::create(ClientConfig(fake().url() + suffix)).value();
}

// The reply has an unknown member "x" and a null status, which the lenient response decoder must
// accept and drop.
constexpr std::string_view kAnswer =
    R"({"id":"b1","name":"app","version":"v1","status":null,"image_builds":[{"id":"i1","status":"queued","x":1}]})";
// The re-encoded response writes every optional field, as null when absent, in declared order. All
// three operations are expected to return this text.
constexpr std::string_view kWritten =
    R"({"id":"b1","organization_id":null,"project_id":null,"name":"app","version":"v1","status":null,)"
    R"("image_builds":[{"id":"i1","app_version_id":null,"key":null,"name":null,"description":null,)"
    R"("status":"queued","error_message":null,"created_at":null,"updated_at":null,"finished_at":null,"function_names":null}]})";

// One image entry naming the context part that must be supplied for it.
std::string image(std::string part) {
  return R"({"key":"k","name":"n","context_tar_part_name":")" + part +
         R"(","context_sha256":"abc","function_names":["f"]})";
}
// Joins the image entries with commas into a full creation request.
std::string request(std::vector<std::string> parts) {
  std::string images;
  // g++ 12 false positive (GCC bug 105329): -Wrestrict in char_traits::copy for a short literal into a string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  for (auto& p : parts) images += (images.empty() ? "" : ",") + image(p);
#pragma GCC diagnostic pop
  return R"({"name":"app","version":"v1","images":[)" + images + "]}";
}

// Passing the body through json::Value writes it as a JSON string literal, so any quotes or
// newlines survive inside the script sent to the fake.
void answer(int status, std::string_view body) {
  fake().script("{\"status\":" + std::to_string(status) + ",\"body\":" + json::write(json::Value(body)) + "}");
}

class ApplicationBuildsTest : public ::testing::Test {
 protected:
  void SetUp() override { fake().reset(); }
};

// Request decoding drops unknown members and writes fields back in the order name, version,
// images, giving bare messages. Response decoding is lenient, but its displayed errors carry the
// path and position, such as image_builds[1] for the second build.
TEST(ApplicationBuildRecords, RequiredFieldsNullsAndOrder) {
  struct Case {
    std::string name;
    std::string outcome;
  };
  auto request_outcome = [](std::string_view text) {
    auto r = json::decode<CreateApplicationBuildRequest>(text);
    return r ? json::encode(*r) : r.error().error.message;
  };
  auto answer_outcome = [](std::string_view text) {
    auto r = json::decode_sdk<ApplicationBuildResponse>(text, json::Mode::Lenient);
    return r ? json::encode(*r) : r.error().display();
  };
  EXPECT_EQ(request_outcome(R"({"images":[{"key":"k","name":"n","context_tar_part_name":"p","context_sha256":"s"}],"name":"a","version":"v"})"),
            "missing field `function_names`");
  EXPECT_EQ(request_outcome(R"({"version":"v","images":[],"extra":1,"name":"a"})"),
            R"({"name":"a","version":"v","images":[]})");
  EXPECT_EQ(request_outcome(R"({"images":[]})"), "missing field `name`");
  EXPECT_EQ(request_outcome(R"({"name":"a","version":"v","images":[{"key":"k","name":"n","context_tar_part_name":"p","context_sha256":"s","function_names":[1]}]})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(answer_outcome(kAnswer), kWritten);
  EXPECT_EQ(answer_outcome(R"({"id":"b","name":"a","version":"v","image_builds":[{"id":"i","status":"s"},{"id":"j"}]})"),
            "image_builds[1]: missing field `status` at line 1 column 85");
  EXPECT_EQ(answer_outcome(R"({"id":"b","name":"a","version":"v"})"),
            "missing field `image_builds` at line 1 column 35");
  EXPECT_EQ(answer_outcome(R"({"id":"b","name":"a","version":"v","image_builds":null})"),
            "image_builds: invalid type: null, expected a sequence at line 1 column 54");
  EXPECT_EQ(answer_outcome("true"),
            "invalid type: boolean `true`, expected struct ApplicationBuildResponse at line 1 column 4");
}

// The contexts are given in a different order (api before web) than the images. The parts still
// follow the images, and a part named twice is sent twice. The context bytes include an embedded
// NUL and a CR LF, so the form must carry them as binary. The explicit length of 9 keeps the bytes
// after the NUL, which the const char* constructor would cut off.
TEST_F(ApplicationBuildsTest, CreationSendsTheNormalisedRequestAndOneFilePartPerImage) {
  answer(200, kAnswer);
  std::string req = R"({"zzz":[1],"version":"v1","name":"app","images":[)" + image("web") + "," + image("web") + "," +
                    image("api") + "]}";
  std::string web_bytes("\x1f\x8b\0web\r\n--", 9);
  auto r = block_on(create_application_build_body(api(), "/builds/", req, {{"api", "API"}, {"web", web_bytes}}));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, kWritten);
  EXPECT_EQ(fake().method(), "POST");
  EXPECT_EQ(fake().path(), "/builds/");

  // The fake returns the form as parsed by a MIME parser. An empty defects list means the parser
  // found no malformed structure.
  auto form = json::parse(fake().form()).value();
  EXPECT_TRUE(form.find("defects")->as_array().empty());
  const auto& parts = form.find("parts")->as_array();
  ASSERT_EQ(parts.size(), 4u);
  // Part contents come back base64-encoded so that binary bytes survive the JSON report.
  auto content = [&](std::size_t i) { return base64::decode(parts[i].find("content_b64")->as_string()).value(); };
  EXPECT_EQ(parts[0].find("name")->as_string(), "app_version");
  EXPECT_TRUE(parts[0].find("filename")->is_null());
  EXPECT_EQ(json::write(*parts[0].find("headers")),
            R"([["Content-Disposition","form-data; name=\"app_version\""],["Content-Type","application/json"]])");
  // The first part carries the normalised request: "zzz" is dropped and the fields are reordered,
  // while image entries keep their text.
  EXPECT_EQ(content(0), R"({"name":"app","version":"v1","images":[)" + image("web") + "," + image("web") + "," +
                            image("api") + "]}");
  const std::vector<std::pair<std::string, std::string>> files = {{"web", web_bytes}, {"web", web_bytes}, {"api", "API"}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(parts[i + 1].find("name")->as_string(), files[i].first);
    EXPECT_EQ(parts[i + 1].find("filename")->as_string(), files[i].first + ".tar.gz");
    EXPECT_EQ(parts[i + 1].find("headers")->as_array().size(), 1u);  // no Content-Type of its own
    EXPECT_EQ(content(i + 1), files[i].second);
  }
}

// Context names must match the images' part names exactly. Duplicates, a missing part and an extra
// part are each rejected, and a missing part is reported before an unexpected one, as the {a}
// against {c} row shows. The request count staying at zero shows these checks, and JSON errors
// too, come before any request is sent.
TEST_F(ApplicationBuildsTest, CreationChecksComeBeforeAnythingIsSent) {
  struct Case {
    std::string request;
    ImageContexts contexts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {request({"a"}), {{"a", "1"}, {"a", "2"}}, "Invalid build request: duplicate image context part name 'a'"},
      {request({"a", "b"}), {{"a", "1"}}, "Invalid build request: missing image context for part 'b'"},
      {request({"a", "b"}), {{"a", "1"}, {"b", "2"}, {"c", "3"}}, "Invalid build request: unexpected image context for part 'c'"},
      {request({"a"}), {{"c", "3"}}, "Invalid build request: missing image context for part 'a'"},
      {request({}), {{"c", "3"}}, "Invalid build request: unexpected image context for part 'c'"},
      {request({"a"}) + " x", {{"a", "1"}}, "trailing characters at line 1 column 139"},
      {R"({"name":"a","version":"v"})", {}, "missing field `images` at line 1 column 26"},
  };
  for (const auto& c : cases) {
    auto r = block_on(create_application_build_body(api(), "/builds", c.request, c.contexts));
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
  EXPECT_EQ(fake().request_count(), 0);
}

// Trailing slashes of the service path are trimmed to one separator, so "/builds///" gives
// "/builds/b1/cancel". The id is percent-encoded as one path segment: "b/1 x" becomes "b%2F1%20x".
// Cancel is a POST with an empty body and an explicit Content-Length of 0.
TEST_F(ApplicationBuildsTest, InfoAndCancelTrimTheServicePathAndEncodeTheId) {
  struct Case {
    std::string service_path;
    std::string id;
    bool cancel;
    std::string method;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"/builds/", "b1", false, "GET", "/builds/b1"},
      {"/builds///", "b1", true, "POST", "/builds/b1/cancel"},
      {"", "b/1 x", false, "GET", "/b%2F1%20x"},
  };
  for (const auto& c : cases) {
    fake().reset();
    answer(200, kAnswer);
    auto r = block_on(c.cancel ? cancel_application_build_body(api(), c.service_path, c.id)
                               : application_build_info_body(api(), c.service_path, c.id));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, kWritten);
    EXPECT_EQ(fake().method(), c.method);
    EXPECT_EQ(fake().path(), c.path);
    if (c.cancel) {
      EXPECT_EQ(fake().header("Content-Length"), "0");
      EXPECT_EQ(fake().body(), "");
    }
  }

  // A non-success status keeps its code, and the displayed text joins the status line with the
  // body.
  answer(404, "no such build");
  auto missing = block_on(application_build_info_body(api(), "/builds", "b9"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().http_status(), std::uint16_t{404});
  EXPECT_EQ(missing.error().display(), "Server error: 404 Not Found - no such build");

  // A 200 reply lacking required fields fails as a Decode error rather than as a server error.
  answer(200, R"({"id":"b1"})");
  auto undecodable = block_on(cancel_application_build_body(api(), "/builds", "b1"));
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().variant(), SdkError::Variant::Decode);
}

// Each of these service paths, if joined to the base URL as text, could change its authority part.
// Creation rejects them with a Client error, info fails too, and ids that are empty, "." or ".."
// are refused, all before any request is made.
TEST_F(ApplicationBuildsTest, ServicePathsAndIdsNeverLeaveTheApiOrigin) {
  const std::vector<std::string> foreign = {"@other.example/x", ":1@other.example/x", "\\@other.example/x",
                                            ".other.example/x", "0/x"};
  for (const auto& path : foreign) {
    auto created = block_on(create_application_build_body(api(), path, request({}), {}));
    ASSERT_FALSE(created) << path;
    EXPECT_EQ(created.error().variant(), SdkError::Variant::Client) << path;
    EXPECT_FALSE(block_on(application_build_info_body(api(), path, "b1"))) << path;
  }
  for (std::string id : {"", ".", ".."}) EXPECT_FALSE(block_on(cancel_application_build_body(api(), "/b", id)));
  EXPECT_EQ(fake().request_count(), 0);

  // A base URL with a path takes the service path right after it.
  answer(200, kAnswer);
  // With the base URL ending in /api and an empty service path, the request goes to /api itself,
  // with no slash added.
  ASSERT_TRUE(block_on(create_application_build_body(api("/api"), "", request({}), {})));
  EXPECT_EQ(fake().path(), "/api");
}

}  // namespace
}  // namespace corvinthal::platform
