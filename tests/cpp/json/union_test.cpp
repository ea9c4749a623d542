// Unions in their three forms and enumerations: tags anywhere in the
// object, set-aside members, integer tag positions in nested unions,
// unit variants, merged records, named-by-key, untagged.

#include <gtest/gtest.h>

#include "json/decode_helpers.hpp"
#include "json/fixtures.hpp"

namespace corvinthal::json::testing {
namespace {

// The tag may come after the variant's fields, and unknown members such as "x" are dropped on
// output. The list form takes the tag first and then the fields by position. Errors about the tag
// itself carry the tag's path and position.
TEST(JsonUnion, TagInside) {
  const Row rows[] = {
      {R"({"data":"aGk=","source":"data"})", R"(ok: {"source":"data","data":"aGk="})"},
      {R"({"source":"data","data":"","content_type":"Application/octet-stream","metadata":"AA=="})",
       R"(ok: {"source":"data","data":"","metadata":"AA==","content_type":"Application/octet-stream"})"},
      {R"({"source":"function_run_output","function_call_id":"c","x":{"y":[]}})",
       R"(ok: {"source":"function_run_output","function_call_id":"c"})"},
      {R"({"source":"nope"})",
       "source: unknown variant `nope`, expected `function_run_output` or `data` at line 1 column 16"},
      {R"({"source":1})", "source: invalid type: integer `1`, expected variant identifier at line 1 column 11"},
      {R"({"data":"aGk="})", "missing field `source` at line 1 column 15"},
      {R"({"source":"data","source":"data"})", "duplicate field `source` at line 1 column 25"},
      {R"({"source":"data","x":[1,]})", "x: trailing comma at line 1 column 25"},
      {"[]", "missing field `source` at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected internally tagged enum FunctionArgument at line 1 column 1"},
      {R"(["data","aGk="])", R"(ok: {"source":"data","data":"aGk="})"},
      // The variant's fields come from the set-aside members: their errors
      // have no place of their own, and at the top of a document none.
      {R"({"source":"data"})", "missing field `data`"},
      {R"({"source":"data","data":"aGk"})", "Invalid padding"},
      {R"(["data"])", "invalid length 0, expected struct variant FunctionArgument::Data with 3 elements"},
      {R"(["data","aGk=","","x","extra"])", "invalid length 4, expected 3 elements in sequence"},
  };
  // outcome yields "ok: " with the re-encoded value, or the error text, so the whole row table
  // checks decoding, field order on output and error wording together.
  for (const auto& row : rows) EXPECT_EQ(outcome<Argument>(row.input), row.expected) << row.input;

  // Inside a list, the list places the error after its closing bracket.
  EXPECT_EQ(outcome<std::vector<Argument>>(R"([{"source":"data"}])"),
            "[0]: missing field `data` at line 1 column 19");
}

// Unknown members are ignored for a variant without fields but rejected for "progress", whose
// message lists its own fields. The nested result also takes an integer tag by position (0 is
// value, 1 is call_graph), with 2 and -1 rejected differently: one is out of range, the other is
// not an identifier. A reason may be a bare string or a map with one key whose value is null or
// {}. Errors inside set-aside members have no position, while trailing text and empty input do.
TEST(JsonUnion, StrictMessagesAndNestedTagPositions) {
  const Row rows[] = {
      {R"({"type":"initialized","x":1})", R"(ok: {"type":"initialized"})"},
      {R"(["initialized"])", R"(ok: {"type":"initialized"})"},
      {R"(["initialized", 1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"attempt_id":"a","message":"m","type":"progress"})",
       R"(ok: {"type":"progress","attempt_id":"a","message":"m"})"},
      {R"({"type":"progress","attempt_id":"a","message":"m","x":1})",
       "unknown field `x`, expected `attempt_id` or `message`"},
      {R"(["progress","a"])", "invalid length 1, expected struct variant SdkOutput::Progress with 2 elements"},
      {R"(["progress","a","m"])", R"(ok: {"type":"progress","attempt_id":"a","message":"m"})"},
      {R"(["watch","a","c"])",
       R"(ok: {"type":"watch","attempt_id":"a","function_call_id":"c","timeout_ms":null})"},
      {R"({"type":"watch","attempt_id":"a","function_call_id":"c","timeout_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"progress","attempt_id":"a","message":null})",
       "invalid type: null, expected a string"},
      {R"({"type":3})", "type: invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"({"type":"success","attempt_id":"a","result":{"type":1,"output_function_call_id":"c"}})",
       R"(ok: {"type":"success","attempt_id":"a","result":{"type":"call_graph","output_function_call_id":"c"}})"},
      {R"({"type":"success","attempt_id":"a","result":[0,"b64","","text/plain"]})",
       R"(ok: {"type":"success","attempt_id":"a","result":{"type":"value","output_base64":"b64","metadata_base64":"","content_type":"text/plain"}})"},
      {R"({"type":"success","attempt_id":"a","result":{"type":2}})",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":"success","attempt_id":"a","result":{"type":-1}})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":"success","attempt_id":"a","result":"x"})",
       R"(invalid type: string "x", expected internally tagged enum SdkSuccessResult)"},
      {R"({"type":"failure","attempt_id":"a","reason":"cancelled"})",
       R"(ok: {"type":"failure","attempt_id":"a","reason":"cancelled","message":null})"},
      {R"({"type":"failure","attempt_id":"a","reason":{"cancelled":null}})",
       R"(ok: {"type":"failure","attempt_id":"a","reason":"cancelled","message":null})"},
      {R"({"type":"failure","attempt_id":"a","reason":{"cancelled":{}}})",
       R"(ok: {"type":"failure","attempt_id":"a","reason":"cancelled","message":null})"},
      {R"({"type":"failure","attempt_id":"a","reason":{"cancelled":1}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"type":"failure","attempt_id":"a","reason":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"failure","attempt_id":"a","reason":{"cancelled":null,"agent_lost":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"failure","attempt_id":"a","reason":"lost"})",
       "unknown variant `lost`, expected one of `internal_error`, `function_error`, `cancelled`"},
      {R"({"type":"failure","attempt_id":"a"})", "missing field `reason`"},
      {R"({"type":"progress","attempt_id":"a","message":"m"} x)", "trailing characters at line 1 column 52"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // Every row decodes as Output, so nested tags are resolved only through the outer variant.
  for (const auto& row : rows) EXPECT_EQ(outcome<Output>(row.input), row.expected) << row.input;
}

// The union's tag and fields sit in the record's own object. Absent success fields take defaults
// ("" and application/octet-stream), and an integer tag picks the variant by position, so 2 gives
// timed_out. Tag errors are placed at the object's closing brace: in
// {"outcome":3,...,"fence_token":1} that brace is column 46. The list form is rejected here,
// unlike for a standalone union.
TEST(JsonUnion, MergedIntoARecord) {
  const Row rows[] = {
      {R"({"watcher_id":"w","fence_token":1,"outcome":"success"})",
       R"(ok: {"watcher_id":"w","fence_token":1,"outcome":"success","output_base64":"","read":null,"content_type":"application/octet-stream"})"},
      {R"({"outcome":2,"watcher_id":"w","fence_token":1})",
       R"(ok: {"watcher_id":"w","fence_token":1,"outcome":"timed_out"})"},
      {R"({"outcome":"failure","reason":"function_error","watcher_id":"w","fence_token":1,"z":0})",
       R"(ok: {"watcher_id":"w","fence_token":1,"outcome":"failure","reason":"function_error"})"},
      {R"({"outcome":"x","watcher_id":"w","fence_token":1})",
       "unknown variant `x`, expected one of `success`, `failure`, `timed_out` at line 1 column 48"},
      {R"({"outcome":3,"watcher_id":"w","fence_token":1})",
       "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 46"},
      {R"({"outcome":"success","outcome":"success","watcher_id":"w","fence_token":1})",
       "duplicate field `outcome` at line 1 column 74"},
      {R"({"fence_token":1})", "missing field `watcher_id` at line 1 column 17"},
      {R"({"watcher_id":"w","fence_token":1})", "missing field `outcome` at line 1 column 34"},
      {R"(["w",1,"success"])", "invalid type: sequence, expected struct AgentFunctionCallResult at line 1 column 1"},
      {R"({"watcher_id":"w","fence_token":1,"outcome":"success","read":{"url":"u","expires_at_ms":"x"}})",
       R"(invalid type: string "x", expected u64 at line 1 column 93)"},
  };
  // Unlike set-aside members, this record's errors keep their line and column.
  for (const auto& row : rows) EXPECT_EQ(outcome<CallResult>(row.input), row.expected) << row.input;
}

// version_policy defaults to "active" when absent. A variant is written as a bare name or as a
// one-key map, and pinned takes a record or a one-element list, with its UUID printed back in
// canonical form. Error paths are joined with dots down to the failing field. The outer record
// rejects an unknown member that the pinned record ignores.
TEST(JsonUnion, NamedByKey) {
  const Row rows[] = {
      {R"({"secret_id":"s"})", R"(ok: {"secret_id":"s","version_policy":"active"})"},
      {R"({"secret_id":"s","version_policy":{"active":null}})",
       R"(ok: {"secret_id":"s","version_policy":"active"})"},
      {R"({"secret_id":"s","version_policy":{"pinned":{"version_id":"67E5504410B1426F9247BB680E5FE0C8","x":1}}})",
       R"(ok: {"secret_id":"s","version_policy":{"pinned":{"version_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}}})"},
      {R"({"secret_id":"s","version_policy":{"pinned":["urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"]}})",
       R"(ok: {"secret_id":"s","version_policy":{"pinned":{"version_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}}})"},
      {R"({"secret_id":"s","version_policy":"pinned"})",
       "version_policy: invalid type: unit variant, expected struct variant at line 1 column 43"},
      {R"({"secret_id":"s","version_policy":null})",
       "version_policy: expected value at line 1 column 35"},
      {R"({"secret_id":"s","version_policy":{"active":null,"pinned":{}}})",
       "version_policy: expected value at line 1 column 48"},
      {R"({"secret_id":"s","version_policy":{"active":{}}})",
       "version_policy.active: invalid type: map, expected unit at line 1 column 44"},
      {R"({"secret_id":"s","version_policy":{"pinned":[]}})",
       "version_policy.pinned: invalid length 0, expected struct variant SecretVersionPolicy::Pinned "
       "with 1 element at line 1 column 46"},
      {R"({"secret_id":"s","version_policy":{"pinned":5}})",
       "version_policy.pinned: invalid type: integer `5`, expected struct variant "
       "SecretVersionPolicy::Pinned at line 1 column 45"},
      {R"({"secret_id":"s","version_policy":{"nope":null}})",
       "version_policy: unknown variant `nope`, expected `active` or `pinned` at line 1 column 41"},
      {R"({"secret_id":"s","x":1})",
       "x: unknown field `x`, expected `secret_id` or `version_policy` at line 1 column 20"},
      {R"({"secret_id":"s","version_policy":{"pinned":{"version_id":"zz"}}})",
       "version_policy.pinned.version_id: UUID parsing failed: invalid character: expected an optional "
       "prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `z` at 1 at line 1 column 62"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome<SecretRef>(row.input), row.expected) << row.input;
}

// An enumeration takes a string or a one-key map with a null value, and a number fails before any
// variant is tried. An untagged union reports a generic message without a position when no form
// matches, but malformed JSON still gives the parser's own error and position.
TEST(JsonUnion, EnumerationsAndUntagged) {
  EXPECT_EQ(outcome<Reason>(R"("cancelled")"), R"(ok: "cancelled")");
  EXPECT_EQ(outcome<Reason>(R"("nope")"),
            "unknown variant `nope`, expected one of `internal_error`, `function_error`, "
            "`cancelled` at line 1 column 6");
  EXPECT_EQ(outcome<Reason>(R"({"function_error":null})"), R"(ok: "function_error")");
  EXPECT_EQ(outcome<Reason>("3"), "expected value at line 1 column 1");
  EXPECT_EQ(wire_name(Reason::function_error), "function_error");

  EXPECT_EQ(outcome<TextOrList>(R"("a")"), R"(ok: "a")");
  EXPECT_EQ(outcome<TextOrList>(R"(["a","b"])"), R"(ok: ["a","b"])");
  EXPECT_EQ(outcome<TextOrList>("5"), "data did not match any variant of untagged enum TextOrList");
  EXPECT_EQ(outcome<TextOrList>("[1,"), "EOF while parsing a value at line 1 column 3");
}

// to_value's generic value is written with its keys in sorted order (attempt_id, result, type),
// not in the record's field order that encode uses.
TEST(JsonUnion, ToValueAndSetAsideDepth) {
  auto out = decode<Output>(R"({"type":"success","attempt_id":"a","result":{"type":"call_graph","output_function_call_id":"c"}})");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(write(to_value(*out)),
            R"({"attempt_id":"a","result":{"output_function_call_id":"c","type":"call_graph"},"type":"success"})");
  // Members set aside by a union are read as generic values are: the depth
  // limit applies to them, where a record merely skipping them has none.
  std::string deep = std::string(127, '[') + std::string(127, ']');
  // The 127 nested lists sit inside the outer object, which is enough to exceed the reader's depth
  // limit. A record only skipping the same member would not report this error.
  auto r = decode<Argument>(R"({"source":"data","data":"","x":)" + deep + "}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().error.message, "recursion limit exceeded");
}

}  // namespace
}  // namespace corvinthal::json::testing
