// The diagnostic text driven by the record and union tables: the names and
// shapes of every kind of member, flattened members in place, and no secret.

#include <gtest/gtest.h>

#include <string>

#include "json/fixtures.hpp"
#include "sdk/core/json/json.hpp"

namespace corvinthal::json::testing {
namespace {

// Record names print without their "struct" or "struct variant Union::" prefix, and optionals
// print as None or Some(...). Control characters are escaped while é prints as is, enums and unit
// variants print as bare names, and Bytes print as number lists. Doubles keep a decimal point, and
// a generic Value prints as compact JSON.
TEST(DebugText, EveryKindOfMember) {
  Grant grant;
  std::string error;
  // grant_id is filled through the out-parameter, and the test stops here if parsing fails.
  ASSERT_TRUE(Uuid::parse("123e4567-e89b-12d3-a456-426614174000", grant.grant_id, error));
  grant.bearer_token.assign("tok-\"secret\"");
  grant.expires_at_ms = -5;

  // The headers are given b then a, but std::map orders its keys, so a prints first.
  ReadPlan plan{"https://x/\u00e9", {{"b", "2"}, {"a", "1\n"}}, 7};
  Archived archived;
  // archived_at stays unset, Info's members print inline after it, and resources prints its -1
  // markers.
  archived.info.sandbox_id = "sb";
  archived.info.resources.gpus = std::vector<Gpu>{{2, "h"}};
  archived.info.error_details = Value::object({{"k", Value(1.5)}});

  struct Case {
    std::string text, expected;
  } cases[] = {
      {debug_text(grant),
       R"(AgentCredentialGrant { grant_id: "123e4567-e89b-12d3-a456-426614174000", bearer_token: <secret>, expires_at_ms: -5 })"},
      {debug_text(plan), R"(AgentReadPlan { url: "https://x/é", headers: {"a": "1\n", "b": "2"}, expires_at_ms: 7 })"},
      {debug_text(Output(Failure{"at-1", Reason::cancelled, std::nullopt})),
       R"(Failure { attempt_id: "at-1", reason: cancelled, message: None })"},
      {debug_text(SecretRef{"s", Policy(Active{})}), R"(FunctionSecretReference { secret_id: "s", version_policy: active })"},
      {debug_text(TextOrList(std::vector<std::string>{"a", "b"})), R"(["a", "b"])"},
      {debug_text(Argument(DataArg{Bytes(std::vector<std::uint8_t>{0, 255}), Bytes{}, "t"})),
       R"(Data { data: [0, 255], metadata: [], content_type: "t" })"},
      {debug_text(archived),
       R"(ArchivedSandbox { archived_at: None, sandbox_id: "sb", status: "", resources: CreateSandboxResources )"
       R"({ cpus: -1.0, memory_mb: -1, disk_mb: None, gpus: Some([GPUResources { count: 2, model: "h" }]) }, )"
       R"(timeout_secs: None, error_details: Some({"k":1.5}), allow: false, exposed_ports: None, networks: [] })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace corvinthal::json::testing
