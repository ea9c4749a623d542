// Secret references, version policies, the Secret Service's answer, and how
// secret values are kept out of error texts and wiped when let go.

#include <gtest/gtest.h>

#include "function_agent/record_outcome.hpp"
#include "function_agent/records/secrets.hpp"

namespace corvinthal::function_agent::testing {
namespace {

// Every reference below is built on this hyphenated lowercase form, and a pinned version written
// in simple, braced or urn:uuid form is expected to come back in exactly this form.
const std::string kUuid = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The prefix before the policy is 47 characters long, so the policy's first character sits at
// column 48. That is where the null and 5 rows report their error.
std::string reference(const std::string& policy) {
  return R"({"secret_id":"s","target":"T","version_policy":)" + policy + "}";
}

TEST(FunctionSecretReference, VersionPolicies) {
  const std::string active = R"(ok: {"secret_id":"s","target":"T","version_policy":"active"})";
  const std::string pinned = "ok: " + reference(R"({"pinned":{"version_id":")" + kUuid + R"("}})");
  // Two forms default to the active policy: an object without version_policy and a two-element
  // array. A unit variant is accepted as a bare string or as a key with null. A pinned struct
  // ignores an unknown field such as "x", while an unknown field at the top level is refused.
  const Row rows[] = {
      {R"({"secret_id":"s","target":"T"})", active},
      {R"(["s","T"])", active},
      {reference(R"("active")"), active},
      {reference(R"({"active":null})"), active},
      {reference(R"({"pinned":{"version_id":"67E5504410B1426F9247BB680E5FE0C8","x":1}})"), pinned},
      {reference(R"({"pinned":["urn:uuid:)" + kUuid + R"("]})"), pinned},
      {R"(["s","T",{"pinned":{"version_id":"{)" + kUuid + R"(}"}}])", pinned},
      {reference(R"("pinned")"), "invalid type: unit variant, expected struct variant at line 1 column 56"},
      {reference("null"), "expected value at line 1 column 48"},
      {reference("5"), "expected value at line 1 column 48"},
      {reference(R"({"active":null,"pinned":{}})"), "expected value at line 1 column 61"},
      {reference(R"({"active":{}})"), "invalid type: map, expected unit at line 1 column 57"},
      {reference(R"({"pinned":[]})"),
       "invalid length 0, expected struct variant SecretVersionPolicy::Pinned with 1 element at line 1 "
       "column 59"},
      {reference(R"({"pinned":5})"),
       "invalid type: integer `5`, expected struct variant SecretVersionPolicy::Pinned at line 1 column 58"},
      {reference(R"({"latest":null})"), "unknown variant `latest`, expected `active` or `pinned` at line 1 column 56"},
      {reference(R"({"pinned":{"version_id":"67e55044"}})"),
       "UUID parsing failed: invalid length: expected length 32 for simple format, found 8 at line 1 "
       "column 81"},
      {R"({"secret_id":"s","target":"T","x":1})",
       "unknown field `x`, expected one of `secret_id`, `target`, `version_policy` at line 1 column 33"},
      {R"({"secret_id":"s"})", "missing field `target` at line 1 column 17"},
  };
  // The input is streamed on failure so a mismatching row can be told apart from its neighbours.
  for (const auto& row : rows)
    EXPECT_EQ(outcome<FunctionSecretReference>(row.input), row.expected) << row.input;
}

// The accepted row gives its fields in the order value, target, but the output puts target first.
// A positional array must carry both elements.
TEST(ResolvedEnvironmentVariable, RefusesUnknownKeys) {
  const Row rows[] = {
      {R"({"value":"v","target":"A"})", R"(ok: {"target":"A","value":"v"})"},
      {R"({"target":"A","value":"v","x":1})", "unknown field `x`, expected `target` or `value` at line 1 column 29"},
      {R"(["A"])", "invalid length 1, expected struct ResolvedEnvironmentVariable with 2 elements at line 1 column 5"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(outcome<ResolvedEnvironmentVariable>(row.input), row.expected) << row.input;
}

// The value is spliced in as raw JSON rather than as a string, so callers can pass non-string
// values or bad escapes. Extra text lands after the value and before the closing brace.
std::string resolved(const std::string& extra = {}, const std::string& value = R"("v1")") {
  return R"({"secret_id":"s1","version_id":")" + kUuid + R"(","purpose":"env","target":"A","value":)" + value +
         extra + "}";
}

// Extra text goes after the values array and inside the outer object, which lets a test add an
// unknown top-level key.
std::string response(const std::string& values, const std::string& extra = {}) {
  return R"({"grant_id":")" + kUuid + R"(","values":)" + values + extra + "}";
}

// Only the count of values is reported, so a passing row never puts a secret value into the
// expected text.
std::string resolve_outcome(std::string_view text) {
  auto r = ResolveResponse::deserialize(text);
  if (!r.ok()) return r.error().text();
  return "ok: " + std::to_string(r->values.size()) + " values";
}

// Both the response and each value can be written positionally. Every value field except those
// checked here is required, and a stray key in a value is refused with all five field names
// listed.
TEST(ResolveResponse, ReadsStrictly) {
  const Row rows[] = {
      {response("[" + resolved() + "]"), "ok: 1 values"},
      {response("[]"), "ok: 0 values"},
      {R"([")" + kUuid + R"(",[[ "s","00000000000000000000000000000000","env","A","v"]]])", "ok: 1 values"},
      {response("[]", R"(,"x":1)"), "unknown field `x`, expected `grant_id` or `values` at line 1 column 66"},
      {response("null"), "invalid type: null, expected a sequence at line 1 column 64"},
      {response("[" + resolved(R"(,"extra":1)") + "]"),
       "unknown field `extra`, expected one of `secret_id`, `version_id`, `purpose`, `target`, `value` at "
       "line 1 column 180"},
      {response(R"([{"secret_id":"s","version_id":")" + kUuid + R"(","target":"A","value":"v"}])"),
       "missing field `purpose` at line 1 column 155"},
      {response(R"([{"version_id":")" + kUuid + R"(","purpose":"env","target":"A"}])"),
       "missing field `secret_id` at line 1 column 143"},
      {response(R"([{"secret_id":"s","version_id":"nope"}])"),
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `n` at 1 at line 1 column 97"},
      {response("[]") + " x", "trailing characters at line 1 column 65"},
      {R"({"grant_id":")" + kUuid + R"("})", "missing field `values` at line 1 column 51"},
  };
  for (const auto& row : rows) EXPECT_EQ(resolve_outcome(row.input), row.expected) << row.input;

  // A separate read checks that each field lands where expected, not just that the read succeeds.
  auto r = ResolveResponse::deserialize(response("[" + resolved() + "]"));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->values.size(), 1u);
  const ResolvedValue& v = r->values[0];
  EXPECT_EQ(v.secret_id, "s1");
  // The parsed identifier prints back in the hyphenated lowercase form of kUuid.
  EXPECT_EQ(v.version_id.to_string(), kUuid);
  EXPECT_EQ(v.purpose, "env");
  EXPECT_EQ(v.target, "A");
  // The secret is reached through view() rather than as a plain string field.
  EXPECT_EQ(v.value.view(), "v1");
}

// Each input fails at or after a secret value: an unknown key after it, a duplicate value key, a
// bad escape inside it, or a non-string boolean or number. None of those texts may appear in the
// error.
TEST(ResolveResponse, ErrorTextsNeverShowSecretValues) {
  for (const std::string& text : {
           response("[" + resolved(R"(,"x":1)", R"("hunter2")") + "]"),
           response("[" + resolved(R"(,"value":"again")", R"("hunter2")") + "]"),
           response("[" + resolved({}, R"("hunter2\q")") + "]"),
           response("[" + resolved({}, "true") + "]"),
           response("[" + resolved({}, "12345") + "]"),
       }) {
    auto r = ResolveResponse::deserialize(text);
    ASSERT_FALSE(r.ok()) << text;
    const std::string error = r.error().text();
    // All three searches run for every input, so a value-free error has to hold for every kind of
    // failure.
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    EXPECT_EQ(error.find("12345"), std::string::npos) << error;
    EXPECT_EQ(error.find("true"), std::string::npos) << error;
  }
}

TEST(ResolveResponse, SecretValuesAreWipedWhenReleased) {
  // The second value holds an escape, so it must be unescaped into a buffer of its own rather than
  // viewed in place.
  const std::string two_values =
      response("[" + resolved({}, R"("secret-one")") + "," + resolved({}, R"("sec\nret-two")") + "]");
  {
    // The watch must outlive the inner scope so that it sees the response's buffers being freed.
    ReleaseWatch watch;
    {
      auto r = ResolveResponse::deserialize(two_values);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->values[1].value.view(), "sec\nret-two");
    }
    // "secret-one" is 10 bytes, so a released block of 10 bytes stands for the first value.
    EXPECT_TRUE(ReleaseWatch::released(10));  // secret-one
    // The escape \n becomes one byte, so the second value is 11 bytes, not the 12 written in the
    // input.
    EXPECT_TRUE(ReleaseWatch::released(11));  // sec\nret-two, unescaped
    EXPECT_TRUE(ReleaseWatch::all_zeroed());
  }
  // A read that fails after taking values lets go of them wiped, and of the
  // scratch space the escaped one went through.
  ReleaseWatch watch;
  // The unknown key follows the second value, so both values are already taken when the read
  // fails.
  auto r = ResolveResponse::deserialize(
      response("[" + resolved({}, R"("secret-one")") + "," + resolved(R"(,"x":1)", R"("sec\nret-two")") + "]"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(ReleaseWatch::released(10));
  EXPECT_TRUE(ReleaseWatch::released(11));
  // Two value blocks plus the scratch block for the escaped one give the lower bound of 3.
  EXPECT_GE(ReleaseWatch::blocks().size(), 3u);
  EXPECT_TRUE(ReleaseWatch::all_zeroed());
}

}  // namespace
}  // namespace corvinthal::function_agent::testing
