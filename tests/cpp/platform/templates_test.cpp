// Sandbox templates: the record's reading and writing rules, the listing
// across pages against the fake platform, and the lookup by name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/core/async/runtime.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/platform/templates.hpp"
#include "support/fake_platform.hpp"

namespace corvinthal::platform {
namespace {

using runtime::block_on;

// All tests share one fake platform, so its scripted answers and recorded requests persist until
// reset; the fixture resets it before each test.
cvt_test::FakePlatform& fake() { return cvt_test::FakePlatform::shared(); }

// Builds a client aimed at the fake server. A scope switches the paths to the organization and
// project form.
SandboxTemplatesClient client(std::optional<TemplateScope> scope = std::nullopt) {
  return {ApiClient::create(ClientConfig(fake().url())).value(), std::move(scope)};
}

// Scripts a single answer. The body is embedded as a JSON string value, so quotes and backslashes
// in it survive the script's own JSON.
void answer(int status, std::string_view body) {
  fake().script("{\"status\":" + std::to_string(status) + ",\"body\":" + json::write(json::Value(body)) + "}");
}

class TemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override { fake().reset(); }
};

TEST(SandboxTemplateRecord, ReadsAndWritesByItsTable) {
  struct Case {
    std::string body;
    std::string expected;  // the written record, or the decode failure
  };
  // The encoding of an empty record: every field is written in a fixed order, with null where the
  // answer had nothing.
  const std::string nulls =
      R"({"id":null,"name":null,"snapshotId":null,"snapshotSandboxId":null,"snapshotUri":null,)"
      R"("snapshotFormatVersion":null,"snapshotSizeBytes":null,"rootfsDiskBytes":null,"rootfsNodeKind":null,"public":null})";
  // Unknown keys are dropped and a u64 maximum is kept. A type or range mismatch fails with the
  // field name as its path. A repeated key, or a top level that is not an object, fails with no
  // path.
  const std::vector<Case> cases = {
      {"{}", nulls},
      {R"({"id":null,"extra":{"deep":[1]},"name":"n"})",
       R"({"id":null,"name":"n","snapshotId":null,"snapshotSandboxId":null,"snapshotUri":null,)"
       R"("snapshotFormatVersion":null,"snapshotSizeBytes":null,"rootfsDiskBytes":null,"rootfsNodeKind":null,"public":null})"},
      {R"({"public":true,"snapshotSizeBytes":18446744073709551615,"rootfsNodeKind":"diff","snapshotFormatVersion":"3"})",
       R"({"id":null,"name":null,"snapshotId":null,"snapshotSandboxId":null,"snapshotUri":null,)"
       R"("snapshotFormatVersion":"3","snapshotSizeBytes":18446744073709551615,"rootfsDiskBytes":null,"rootfsNodeKind":"diff","public":true})"},
      {R"({"snapshotSizeBytes":-1})", "snapshotSizeBytes: invalid value: integer `-1`, expected u64"},
      {R"({"rootfsDiskBytes":1.5})", "rootfsDiskBytes: invalid type: floating point `1.5`, expected u64"},
      {R"({"snapshotFormatVersion":3})", "snapshotFormatVersion: invalid type: integer `3`, expected a string"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {"null", "invalid type: null, expected struct SandboxTemplate"},
      {R"("t")", "invalid type: string \"t\", expected struct SandboxTemplate"},
  };
  for (const auto& c : cases) {
    auto r = json::decode<SandboxTemplate>(c.body);
    std::string got;
    if (r) {
      got = json::encode(*r);
    } else {
      // Top-level failures carry an empty path, so those are compared without the "path: " prefix.
      std::string path = format_field_path(r.error().path);
      got = (path.empty() ? "" : path + ": ") + r.error().error.message;
    }
    EXPECT_EQ(got, c.expected) << c.body;
  }
}

TEST(SandboxTemplatePages, NextLinksStayOnTheClientsBaseUrl) {
  // An absolute next link keeps only its path and query, so the next request still goes to the
  // client's own base URL. A link with no path becomes "/", even when it carries a query, and a
  // relative link gets a leading slash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://other.example:8443/platform/v1/sandbox-templates?cursor=abc",
       "/platform/v1/sandbox-templates?cursor=abc"},
      {"http://other.example", "/"},
      {"http://other.example?cursor=1", "/"},
      {"/platform/v1/sandbox-templates?cursor=abc", "/platform/v1/sandbox-templates?cursor=abc"},
      {"?cursor=abc", "/?cursor=abc"},
      {"cursor-abc", "/cursor-abc"},
  };
  for (const auto& [next, path] : cases) EXPECT_EQ(next_page_path(next), path) << next;
}

TEST_F(TemplatesTest, ListingFollowsEveryPageAndKeepsTheOrder) {
  // Three pages are scripted. The first links to another host, the second has no items and a
  // relative link, and the third ends the listing with an empty next.
  fake().script(R"({"answers":[
    {"body":"{\"items\":[{\"id\":\"t1\"},{\"id\":\"t2\"}],\"pagination\":{\"next\":\"http://elsewhere:9/platform/v1/sandbox-templates?cursor=a%2Fb\"}}"},
    {"body":"{\"pagination\":{\"next\":\"cursor-2\"}}"},
    {"body":"{\"items\":[{\"id\":\"t3\",\"public\":false}],\"pagination\":{\"next\":\"\"}}"}]})");
  // The result is one JSON array of the items from all pages in page order. Each item is
  // re-encoded in full form, so missing fields appear as null.
  auto r = block_on(list_sandbox_images_body(client()));
  ASSERT_TRUE(r) << r.error().display();
  auto listed = json::parse(*r).value();
  ASSERT_EQ(listed.as_array().size(), 3u);
  EXPECT_EQ(listed.as_array()[2].find("public")->as_bool(), false);
  EXPECT_TRUE(r->starts_with(R"([{"id":"t1","name":null,)"));

  // Only the first request carries pageSize=100. Later requests use just the link's path and
  // query, with the percent escape sent unchanged.
  ASSERT_EQ(fake().request_count(), 3);
  EXPECT_EQ(fake().path(0), "/platform/v1/sandbox-templates");
  EXPECT_EQ(fake().query(0), "pageSize=100");
  EXPECT_EQ(fake().path(1), "/platform/v1/sandbox-templates");
  EXPECT_EQ(fake().query(1), "cursor=a%2Fb");
  EXPECT_EQ(fake().path(2), "/cursor-2");
  EXPECT_EQ(fake().query(2), "");
  EXPECT_EQ(fake().header("Accept", 0), "application/json");
}

TEST_F(TemplatesTest, ListingStopsOnTheLastPageOrFailsWholly) {
  struct Case {
    std::string name;
    std::string answers;
    int requests;
    std::string outcome;
  };
  // A missing or empty items list, null pagination, or a null next stops after one request. Null
  // items or a bad element fail with the parse position. A failing later page fails the whole
  // listing. A next link to any page already fetched is refused before it is requested again, and
  // that includes the first page with its pageSize query.
  const std::vector<Case> cases = {
      {"empty", R"([{"body":"{\"items\":[]}"}])", 1, "[]"},
      {"null pagination", R"([{"body":"{\"items\":[],\"pagination\":null}"}])", 1, "[]"},
      {"null next", R"([{"body":"{\"pagination\":{\"next\":null}}"}])", 1, "[]"},
      {"null items", R"([{"body":"{\"items\":null}"}])", 1,
       "items: invalid type: null, expected a sequence at line 1 column 13"},
      {"bad element", R"([{"body":"{\"items\":[{},{\"snapshotSizeBytes\":-1}]}"}])", 1,
       "items[1].snapshotSizeBytes: invalid value: integer `-1`, expected u64 at line 1 column 36"},
      {"second page fails", R"([{"body":"{\"items\":[{}],\"pagination\":{\"next\":\"/p2\"}}"},{"status":503,"body":"busy"}])",
       2, "Server error: 503 Service Unavailable - busy"},
      {"next repeats", R"([{"body":"{\"pagination\":{\"next\":\"/p2\"}}","repeat":2}])", 2,
       "Client error: sandbox template listing links back to a page it already fetched: /p2"},
      {"next is the first page",
       R"([{"body":"{\"pagination\":{\"next\":\"/platform/v1/sandbox-templates?pageSize=100\"}}"}])", 1,
       "Client error: sandbox template listing links back to a page it already fetched: "
       "/platform/v1/sandbox-templates?pageSize=100"},
  };
  for (const auto& c : cases) {
    // Reset per case so the previous case's scripted answers and request count do not carry over.
    fake().reset();
    fake().script(R"({"answers":)" + c.answers + "}");
    auto r = block_on(list_sandbox_images_body(client()));
    EXPECT_EQ(r ? *r : r.error().display(), c.outcome) << c.name;
    EXPECT_EQ(fake().request_count(), c.requests) << c.name;
  }
}

TEST_F(TemplatesTest, LookupEncodesTheNameAndTellsAbsenceFromFailure) {
  // A 200 answer decodes into the template, and unknown keys are ignored.
  answer(200, R"({"id":"t1","name":"my image/v2","snapshotId":"s1","extra":1})");
  auto found = block_on(find_sandbox_template_by_name(client(), "my image/v2"));
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->snapshotId, "s1");
  // The name is percent-encoded as one path segment, so its space and slash become %20 and %2F.
  EXPECT_EQ(fake().path(), "/platform/v1/sandbox-templates/by-name/my%20image%2Fv2");
  EXPECT_EQ(fake().header("Accept"), "application/json");

  // Only a 404 counts as absence; it gives an empty result, not an error.
  answer(404, "no such template");
  auto absent = block_on(find_sandbox_template_by_name(client(), "x"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // A 500 becomes a server error showing the status text and body; a 403 becomes an authorization
  // error showing the body.
  for (auto [status, text] : {std::pair{500, "Server error: 500 Internal Server Error - boom"},
                              std::pair{403, "Authorization failed: boom"}}) {
    answer(status, "boom");
    auto r = block_on(find_sandbox_template_by_name(client(), "x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), text);
  }

  // A body that parses as JSON but breaks the record's types is a decode error, not absence.
  answer(200, R"({"snapshotSizeBytes":"big"})");
  auto bad = block_on(find_sandbox_template_by_name(client(), "x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().variant(), SdkError::Variant::Decode);
}

TEST_F(TemplatesTest, ScopedPathsCarryEachIdAsOneSegment) {
  answer(404, "");
  // Organization and project ids are each escaped as a single segment, and the name is escaped as
  // its UTF-8 bytes.
  ASSERT_TRUE(block_on(find_sandbox_template_by_name(client(TemplateScope{"org/1", "p 2"}), "é")));
  EXPECT_EQ(fake().path(), "/platform/v1/organizations/org%2F1/projects/p%202/sandbox-templates/by-name/%C3%A9");

  answer(200, "{}");
  ASSERT_TRUE(block_on(list_sandbox_images_body(client(TemplateScope{"o", "p"}))));
  EXPECT_EQ(fake().path(), "/platform/v1/organizations/o/projects/p/sandbox-templates");

  fake().reset();
  // A ".." id, an empty id and a "." name are each refused as usage errors. The request count
  // staying zero after the reset shows they fail before anything is sent.
  for (const auto& [scope, name] : std::vector<std::pair<TemplateScope, std::string>>{
           {{"..", "p"}, "x"}, {{"o", ""}, "x"}, {{"o", "p"}, "."}}) {
    auto r = block_on(find_sandbox_template_by_name(client(scope), name));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().variant(), SdkError::Variant::Usage);
  }
  EXPECT_EQ(fake().request_count(), 0);
}

}  // namespace
}  // namespace corvinthal::platform
