// Assignments as the Function Service sends them and as the runtime gets
// them: defaults and left-out keys, the array form, inputs, grants, request
// headers, and the secret values they carry.

#include <gtest/gtest.h>

#include "function_agent/record_outcome.hpp"
#include "function_agent/records/assignment.hpp"

namespace corvinthal::function_agent::testing {
namespace {

// The 13 required keys, in declaration order.
const std::string kMinimal =
    R"({"attempt_id":"a","fence_token":1,"function_run_id":"r","request_id":"q","namespace":"n",)"
    R"("application":"app","application_version":"v1","function":"f","timeout_ms":1000,)"
    R"("initialization_timeout_ms":2000,"inputs":[],"call_metadata_base64":"","application_code_sha256":"h"})";

// Every key, in declaration order, as the writer writes them.
const std::string kFull =
    R"({"attempt_id":"a","fence_token":18446744073709551615,"function_run_id":"r","request_id":"q",)"
    R"("project_id":"p","namespace":"n","application":"app","application_version":"v1","function":"f",)"
    R"("timeout_ms":1000,"initialization_timeout_ms":2000,"inputs":[{"source_function_call_id":"c0",)"
    R"("blob":{"uri":"s3://b/i","size_bytes":2,"sha256":"ab"},"read":{"url":"https://o/i","method":"GET",)"
    R"("headers":{"A":"1","B":"2"},"expires_at_ms":9},"metadata_base64":"","content_type":"application/octet-stream"},)"
    R"({"data_base64":"aGk=","metadata_base64":"bQ==","content_type":"text/plain"}],)"
    R"("request_headers":[{"name":"X-A","value":"2"},{"name":"X-A","value":"1"}],"call_metadata_base64":"Y20=",)"
    R"("application_code_base64":"Y29kZQ==","application_code_blob":{"uri":"s3://b/c","size_bytes":4,"sha256":"h"},)"
    R"("application_code_read":{"url":"file:///code","method":"GET","expires_at_ms":9},"application_code_sha256":"h",)"
    R"("execution_history":[{"sequence":1,"command":{"type":"request_state","operation":{"operation":"get","key":"k"}},)"
    R"("result":{"type":"request_state","result":{"type":"get","value":null}},"created_at_ms":1,"updated_at_ms":2}],)"
    R"("secret_references":[{"secret_id":"s","target":"T","version_policy":"active"},{"secret_id":"s2","target":"U",)"
    R"("version_policy":{"pinned":{"version_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}}}],)"
    R"("credential_transport_identity":"agent-1","credential_grant":{"grant_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
    R"("bearer_token":"tok\"en","expires_at_ms":-1},"resolved_environment":[{"target":"T","value":"se\ncret"}]})";

// kMinimal with `extra` added before its closing brace.
std::string minimal_with(const std::string& extra) {
  // Cuts off kMinimal's last character, its closing brace, then appends `extra` and a new brace.
  // `extra` must therefore start with a comma. For example, minimal_with(R"(,"x":1)") ends with
  // `"application_code_sha256":"h","x":1}`.
  return kMinimal.substr(0, kMinimal.size() - 1) + extra + "}";
}

// kFull sets every key, so byte-for-byte equality proves three things. Keys are written in
// declaration order. Escapes inside secrets survive. A fence_token of the largest u64 is neither
// truncated nor turned into a float.
TEST(AgentAssignment, RoundTripsEveryField) {
  EXPECT_EQ(outcome<AgentAssignment>(kFull), "ok: " + kFull);
  const auto a = read_ok<AgentAssignment>(kFull);
  EXPECT_EQ(a.credential_grant->bearer_token.view(), "tok\"en");
  EXPECT_EQ(a.resolved_environment[0].value.view(), "se\ncret");
  // The two headers share the name X-A and stay as two entries, in the order they were given. They
  // are neither merged nor sorted.
  EXPECT_EQ(a.request_headers, (std::vector<RequestHeader>{{"X-A", "2"}, {"X-A", "1"}}));

  // serialize appends to `out` instead of replacing it, so the "prefix" already there must still
  // lead the result.
  std::string out = "prefix";
  AgentAssignment::serialize(a, out);
  EXPECT_EQ(out, "prefix" + kFull);
}

// Empty strings, null optional objects, empty lists and unknown keys all read as defaults and are
// left out when written. Every such row therefore comes back as exactly kMinimal. A null where a
// list is expected, or a repeated key, is refused.
TEST(AgentAssignment, DefaultsAbsentKeysAndLeavesEmptyOnesOut) {
  const std::string minimal = "ok: " + kMinimal;
  // Expected columns count from the start of the whole text that minimal_with builds, so any edit
  // to kMinimal shifts every column below. The grant_id given in capitals without hyphens is
  // accepted and written back in the lowercase hyphenated form. expires_at_ms is an i64, so
  // 9223372036854775808 (one past the largest i64) is refused.
  const Row rows[] = {
      {kMinimal, minimal},
      {minimal_with(R"(,"project_id":"","application_code_base64":"","credential_transport_identity":"")"), minimal},
      {minimal_with(R"(,"credential_grant":null,"application_code_blob":null,"application_code_read":null)"), minimal},
      {minimal_with(R"(,"request_headers":[],"execution_history":[],"secret_references":[],"resolved_environment":[])"),
       minimal},
      {minimal_with(R"(,"unknown":{"deep":[null]})"), minimal},
      {minimal_with(R"(,"request_headers":null)"), "invalid type: null, expected a sequence at line 1 column 292"},
      {minimal_with(R"(,"secret_references":null)"), "invalid type: null, expected a sequence at line 1 column 294"},
      {minimal_with(R"(,"inputs":[])"), "duplicate field `inputs` at line 1 column 278"},
      {R"({"fence_token":1})", "missing field `attempt_id` at line 1 column 17"},
      {R"({"attempt_id":"a","fence_token":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {R"({"attempt_id":"a","fence_token":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 35"},
      {minimal_with(R"(,"credential_grant":{"grant_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","bearer_token":"t","expires_at_ms":1,"x":2})"),
       "unknown field `x`, expected one of `grant_id`, `bearer_token`, `expires_at_ms` at line 1 column 380"},
      {minimal_with(R"(,"credential_grant":{"grant_id":"67E5504410B1426F9247BB680E5FE0C8","bearer_token":"t","expires_at_ms":-1})"),
       "ok: " + minimal_with(R"(,"credential_grant":{"grant_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","bearer_token":"t","expires_at_ms":-1})")},
      {minimal_with(R"(,"credential_grant":{"grant_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","bearer_token":"t","expires_at_ms":9223372036854775808})"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 394"},
      // A wrong type for the token names the kind of value only.
      {minimal_with(R"(,"credential_grant":{"grant_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","bearer_token":"t","bearer_token":"u"})"),
       "duplicate field `bearer_token` at line 1 column 373"},
      {minimal_with(R"(,"credential_grant":{"bearer_token":"hunter2","grant_id":5})"),
       "invalid type: integer `5`, expected a formatted UUID string at line 1 column 327"},
      {minimal_with(R"(,"credential_grant":{"bearer_token":12345})"),
       "invalid type: integer, expected a string at line 1 column 310"},
      {minimal_with(R"(,"request_headers":[{"name":"X"}])"), "missing field `value` at line 1 column 301"},
  };
  // Streaming the input makes a failing row identifiable, since every row uses the same assertion.
  for (const auto& row : rows) EXPECT_EQ(outcome<AgentAssignment>(row.input), row.expected) << row.input;
}

// In the array form, fields are taken by position in declaration order. first12 stops at `inputs`,
// before required positions such as call_metadata_base64 and application_code_sha256.
TEST(AgentAssignment, ArrayForm) {
  const std::string first12 =
      R"(["a",1,"r","q","","n","app","v1","f",1000,2000,[])";
  // The message names 23, the full count of fields in kFull, even though fewer elements are
  // enough.
  EXPECT_EQ(outcome<AgentAssignment>(first12 + "]"),
            "invalid length 12, expected struct AgentAssignment with 23 elements at line 1 column 50");
  // Six more elements fill positions 13 to 18: request_headers, call_metadata_base64,
  // application_code_base64, the two null code objects, and application_code_sha256. The five
  // trailing positions may be left off. The result is always written in the object form, so it
  // equals kMinimal.
  EXPECT_EQ(outcome<AgentAssignment>(first12 + R"(,[],"","",null,null,"h"])"), "ok: " + kMinimal);
  EXPECT_EQ(outcome<AgentAssignment>("null"),
            "invalid type: null, expected struct AgentAssignment at line 1 column 4");
}

// AgentInput always writes metadata_base64 and content_type, even at their defaults of "" and
// application/octet-stream. Empty or null optional fields are left out. Both `{}` and `[]`
// therefore read as an all-default input.
TEST(AgentInput, WritesItsTwoTextsAlways) {
  // When absent, content_type defaults to application/octet-stream.
  const std::string empty = R"(ok: {"metadata_base64":"","content_type":"application/octet-stream"})";
  const Row rows[] = {
      {"{}", empty},
      {"[]", empty},
      {R"({"source_function_call_id":null,"data_base64":"","blob":null,"read":null})", empty},
      {R"({"content_type":"text/plain","data_base64":"aGk=","source_function_call_id":"c"})",
       R"(ok: {"source_function_call_id":"c","data_base64":"aGk=","metadata_base64":"","content_type":"text/plain"})"},
      {R"({"content_type":null})", "invalid type: null, expected a string at line 1 column 20"},
      {R"({"read":{"url":"u","method":"GET"}})", "missing field `expires_at_ms` at line 1 column 34"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome<AgentInput>(row.input), row.expected) << row.input;
}

// The inner block makes `a`, `copy` and `out` all go out of scope before any check runs. The
// checks therefore see every release that destroying the two assignments causes.
TEST(AgentAssignment, SecretsAreWipedWhenTheAssignmentIsReleased) {
  ReleaseWatch watch;
  {
    auto a = read_ok<AgentAssignment>(kFull);
    auto copy = a;  // copies own blocks of their own
    std::string out;
    AgentAssignment::serialize(copy, out);
  }
  // 6 is the length of the bearer token after reading: the JSON escape \" becomes one character in
  // tok"en.
  EXPECT_TRUE(ReleaseWatch::released(6));  // tok"en, twice
  // 7 is the length of se\ncret once \n is read as a single newline character.
  EXPECT_TRUE(ReleaseWatch::released(7));  // se\ncret, twice
  // At least four blocks: two secret values in `a`, plus two more in `copy`.
  EXPECT_GE(ReleaseWatch::blocks().size(), 4u);
  EXPECT_TRUE(ReleaseWatch::all_zeroed());
}

}  // namespace
}  // namespace corvinthal::function_agent::testing
