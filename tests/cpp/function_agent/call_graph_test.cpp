// Call graph records: arguments, calls, reductions, call results, failure
// reasons and request-state operations; equality and rendering.

#include <gtest/gtest.h>

#include "function_agent/record_outcome.hpp"
#include "function_agent/records/call_graph.hpp"

namespace corvinthal::function_agent::testing {
namespace {

// A FunctionArgument is chosen by its "source" tag, which may appear after the variant's own
// fields. When writing, the default content_type and empty metadata are left out. The default is
// matched exactly, so a differently capitalised content_type is kept. Keys that belong to the
// other variant, such as `data` under function_run_output, are dropped. In the array form, the
// first element is the tag.
TEST(FunctionArgument, DefaultsAreLeftOutAndTagsMayComeLast) {
  const Row rows[] = {
      {R"({"data":"aGk=","source":"data"})", R"(ok: {"source":"data","data":"aGk="})"},
      {R"({"source":"data","data":"aGk=","content_type":"application/octet-stream","metadata":""})",
       R"(ok: {"source":"data","data":"aGk="})"},
      {R"({"source":"data","data":"","metadata":"AA==","content_type":"Application/Octet-Stream"})",
       R"(ok: {"source":"data","data":"","metadata":"AA==","content_type":"Application/Octet-Stream"})"},
      {R"({"source":"function_run_output","function_call_id":"c","data":"x"})",
       R"(ok: {"source":"function_run_output","function_call_id":"c"})"},
      // The variant's fields are read from what the tag scan set aside: at
      // the top of a text their errors carry no position of their own.
      {R"({"source":"data","data":"aGk"})", "Invalid padding at line 1 column 30"},
      {R"({"source":"data","data":null})", "invalid type: null, expected a string at line 1 column 29"},
      {R"({"source":"data","metadata":"AA=="})", "missing field `data` at line 1 column 35"},
      {R"({"source":"blob"})",
       "unknown variant `blob`, expected `function_run_output` or `data` at line 1 column 16"},
      {R"(["data","aGk="])", R"(ok: {"source":"data","data":"aGk="})"},
      {"[]", "missing field `source` at line 1 column 2"},
  };
  // The "Invalid padding" row differs from nested cases. Here the column is the end of the text:
  // the string `{"source":"data","data":"aGk"}` is 30 characters, and column 30 is reported.
  for (const auto& row : rows) EXPECT_EQ(outcome<FunctionArgument>(row.input), row.expected) << row.input;

  auto arg = read_ok<FunctionArgument>(R"({"source":"data","data":"aGk="})");
  // A missing metadata reads as empty Bytes, and a missing content_type reads as
  // application/octet-stream.
  EXPECT_EQ(arg, FunctionArgument(DataArgument{Bytes("hi"), Bytes(), "application/octet-stream"}));
  // to_json leaves the defaults out, and reading that text back restores them, so the values
  // compare equal.
  EXPECT_EQ(read_ok<FunctionArgument>(to_json(arg)), arg);
}

// Unlike FunctionArgument, FunctionCall always writes call_metadata and parent_function_call_id,
// even as "" and null. In the array form, three positions (id, inputs, function_name) are enough.
TEST(FunctionCall, WritesEveryKeyAndPlacesNestedErrors) {
  const std::string minimal =
      R"(ok: {"function_call_id":"c","inputs":[],"function_name":"f","call_metadata":"","parent_function_call_id":null})";
  const Row rows[] = {
      {R"({"function_call_id":"c","inputs":[],"function_name":"f"})", minimal},
      {R"({"function_call_id":"c","inputs":[],"function_name":"f","call_metadata":"","parent_function_call_id":null,"x":1})",
       minimal},
      {R"(["c",[],"f"])", minimal},
      {R"({"function_call_id":"c","inputs":[],"function_name":"f","call_metadata":null})",
       "invalid type: null, expected a string at line 1 column 76"},
      {R"({"function_call_id":"c","inputs":[{"source":"data","data":"aGk"}],"function_name":"f"})",
       "Invalid padding at line 1 column 65"},
      {R"({"function_call_id":"c","inputs":null,"function_name":"f"})",
       "invalid type: null, expected a sequence at line 1 column 37"},
      {R"({"inputs":[],"function_call_id":"c"})", "missing field `function_name` at line 1 column 36"},
  };
  // Nested errors are placed inside the text, not at its end. In the padding row, the argument
  // object occupies columns 35 to 64. The error is reported at column 65, the closing bracket of
  // `inputs`.
  for (const auto& row : rows) EXPECT_EQ(outcome<FunctionCall>(row.input), row.expected) << row.input;
}

// Operations in both forms, arguments of both sources, every field set.
const std::string kUpdates =
    R"({"operations":[{"type":"function_call","call":{"function_call_id":"c1","inputs":[)"
    R"({"source":"function_run_output","function_call_id":"c0"}],"function_name":"f",)"
    R"("call_metadata":"AQI=","parent_function_call_id":"p"}},{"type":"reduce","operation":)"
    R"({"function_call_id":"c2","collection":[{"source":"data","data":"aGk=","metadata":"AA==",)"
    R"("content_type":"text/plain"}],"function_name":"g","call_metadata":""}}],)"
    R"("output_function_call_id":"c2"})";

// kUpdates is written back identically because it sets every field. The second case shows that
// keys come out in declaration order (operations first), whatever order they were read in.
TEST(GraphUpdates, RoundTripsByteForByte) {
  EXPECT_EQ(outcome<GraphUpdates>(kUpdates), "ok: " + kUpdates);
  EXPECT_EQ(outcome<GraphUpdates>(R"({"output_function_call_id":"o","operations":[]})"),
            R"(ok: {"operations":[],"output_function_call_id":"o"})");
  // Nested in an operation, an argument's tag may be its position; the
  // operation's own tag, read from the text, may not.
  EXPECT_EQ(outcome<GraphUpdates>(
                R"({"operations":[{"call":{"function_call_id":"c","inputs":[{"source":1,"data":""}],)"
                R"("function_name":"f"},"type":"function_call"}],"output_function_call_id":"c"})"),
            R"(ok: {"operations":[{"type":"function_call","call":{"function_call_id":"c","inputs":[)"
            R"({"source":"data","data":""}],"function_name":"f","call_metadata":"","parent_function_call_id":null}}],)"
            R"("output_function_call_id":"c"})");
  // At the operation level, an integer tag is refused instead of being taken as a position.
  EXPECT_EQ(outcome<GraphUpdates>(R"({"operations":[{"type":0}],"output_function_call_id":"c"})"),
            "invalid type: integer `0`, expected variant identifier at line 1 column 24");
  // A reduce reads its payload from "operation", so the "call" key is ignored as unknown. The
  // error lands at column 43, just past the operation object.
  EXPECT_EQ(outcome<GraphUpdates>(R"({"operations":[{"type":"reduce","call":{}}],"output_function_call_id":"c"})"),
            "missing field `operation` at line 1 column 43");
}

TEST(GraphUpdates, EqualityFollowsOrderAndEveryField) {
  const auto a = read_ok<GraphUpdates>(kUpdates);
  auto reordered = a;
  // Equality follows the order of operations, so swapping the two makes the values differ.
  std::swap(reordered.operations[0], reordered.operations[1]);
  EXPECT_NE(a, reordered);
  auto other_metadata = a;
  // In kUpdates, operations[0] is the function_call kind, so this std::get finds its alternative.
  // Its call_metadata is changed to a single byte.
  std::get<ComputeFunctionCall>(other_metadata.operations[0]).call.call_metadata = Bytes("\x01");
  EXPECT_NE(a, other_metadata);
  auto no_parent = a;
  // This drops the parent "p", which the equality must notice.
  std::get<ComputeFunctionCall>(no_parent.operations[0]).call.parent_function_call_id.reset();
  EXPECT_NE(a, no_parent);
  // Key order and left-out defaults do not matter.
  EXPECT_EQ(a, read_ok<GraphUpdates>(to_json(a)));
}

// FunctionCallResult is chosen by "outcome". success requires `output`, and a null blob is left
// out. timed_out ignores any reason. A failure reason is either a name string or a map with
// exactly one key, whose value is null or an empty object. Any other value is refused.
TEST(FunctionCallResult, OutcomesAndFailureReasons) {
  const Row rows[] = {
      {R"({"outcome":"success","output":"aGk="})", R"(ok: {"outcome":"success","output":"aGk="})"},
      {R"({"outcome":"success","output":"","blob":{"uri":"u","size_bytes":0,"sha256":""},"metadata":"AA==","content_type":"text/plain"})",
       R"(ok: {"outcome":"success","output":"","blob":{"uri":"u","size_bytes":0,"sha256":""},"metadata":"AA==","content_type":"text/plain"})"},
      {R"({"outcome":"success","output":"","blob":null})", R"(ok: {"outcome":"success","output":""})"},
      {R"({"outcome":"success"})", "missing field `output` at line 1 column 21"},
      {R"({"outcome":"timed_out","reason":"cancelled"})", R"(ok: {"outcome":"timed_out"})"},
      {R"({"reason":"cancelled","outcome":"failure"})", R"(ok: {"outcome":"failure","reason":"cancelled"})"},
      {R"({"outcome":"failure","reason":{"cancelled":null}})", R"(ok: {"outcome":"failure","reason":"cancelled"})"},
      {R"({"outcome":"failure","reason":{"cancelled":{}}})", R"(ok: {"outcome":"failure","reason":"cancelled"})"},
      {R"({"outcome":"failure","reason":{"cancelled":1}})", "invalid type: integer `1`, expected unit at line 1 column 46"},
      {R"({"outcome":"failure","reason":{}})", "invalid value: map, expected map with a single key at line 1 column 33"},
      {R"({"outcome":"failure","reason":{"cancelled":null,"agent_lost":null}})",
       "invalid value: map, expected map with a single key at line 1 column 67"},
      {R"({"outcome":"failure","reason":5})", "invalid type: integer `5`, expected string or map at line 1 column 32"},
      {R"({"outcome":"failure","reason":"lost"})",
       "unknown variant `lost`, expected one of `internal_error`, `function_error`, `function_timeout`, "
       "`request_error`, `cancelled`, `out_of_memory`, `agent_lost`, `runtime_lost`, `sandbox_lost`, "
       "`credential_rejected`, `credential_unavailable`, `replay_event_history_mismatch` at line 1 column 37"},
      {R"({"outcome":"failure"})", "missing field `reason` at line 1 column 21"},
      {R"({"outcome":"lost"})",
       "unknown variant `lost`, expected one of `success`, `failure`, `timed_out` at line 1 column 17"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome<FunctionCallResult>(row.input), row.expected) << row.input;

  // The loop casts every integer from 0 up to replay_event_history_mismatch. It covers every
  // reason only while the enum's values run from zero with no gaps and that one comes last,
  // matching the order of the twelve names in the unknown-variant message above.
  for (int i = 0; i <= static_cast<int>(FailureReason::replay_event_history_mismatch); ++i) {
    const auto reason = static_cast<FailureReason>(i);
    // wire_name yields the same string form that reading a reason accepts.
    const std::string text = R"({"outcome":"failure","reason":")" + std::string(json::wire_name(reason)) + "\"}";
    EXPECT_EQ(read_ok<FunctionCallResult>(text), FunctionCallResult(CallFailure{reason})) << text;
  }
}

// For an operation, get accepts only `key`, so a value_base64 there is an unknown field. set keeps
// value_base64 as plain text without checking that it is base64, as "not base64!" shows. In the
// array form, the tag comes first and the fields follow by position.
TEST(RequestStateOperation, RefusesUnknownKeysAndCarriesTheValueText) {
  const Row rows[] = {
      {R"({"key":"k","operation":"get"})", R"(ok: {"operation":"get","key":"k"})"},
      {R"({"operation":"set","key":"k","value_base64":"not base64!"})",
       R"(ok: {"operation":"set","key":"k","value_base64":"not base64!"})"},
      {R"({"operation":"get","key":"k","value_base64":"aGk="})",
       "unknown field `value_base64`, expected `key` at line 1 column 51"},
      {R"({"operation":"set","key":"k","value_base64":"v","x":1})",
       "unknown field `x`, expected `key` or `value_base64` at line 1 column 54"},
      {R"({"operation":"set","key":"k"})", "missing field `value_base64` at line 1 column 29"},
      {R"(["set","k","v"])", R"(ok: {"operation":"set","key":"k","value_base64":"v"})"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(outcome<RequestStateOperation>(row.input), row.expected) << row.input;

  // Results behave differently from operations. A get result always writes `value`, defaulting to
  // null, and checks it as base64. A set result drops any value.
  const Row results[] = {
      {R"({"type":"get"})", R"(ok: {"type":"get","value":null})"},
      {R"({"type":"get","value":null})", R"(ok: {"type":"get","value":null})"},
      {R"({"type":"get","value":"aGk="})", R"(ok: {"type":"get","value":"aGk="})"},
      {R"({"type":"get","value":"aGk"})", "Invalid padding at line 1 column 28"},
      {R"({"type":"set","value":"x"})", R"(ok: {"type":"set"})"},
  };
  for (const auto& row : results)
    EXPECT_EQ(outcome<RequestStateOperationResult>(row.input), row.expected) << row.input;
}

// debug_text writes a type name, then its fields in declaration order inside braces, all on one
// line. Bytes appear as lists of decimal byte values, optionals as Some(..) or None. Both
// operation kinds and the argument variants are named by their kind (for example FunctionCall,
// Reduce, Data).
TEST(CallGraphRendering, NamesFieldsInOrderOnOneLine) {
  EXPECT_EQ(json::debug_text(read_ok<GraphUpdates>(kUpdates)),
            "GraphUpdates { operations: [FunctionCall { call: FunctionCall { function_call_id: \"c1\", "
            "inputs: [FunctionRunOutput { function_call_id: \"c0\" }], function_name: \"f\", "
            "call_metadata: [1, 2], parent_function_call_id: Some(\"p\") } }, Reduce { operation: "
            "ReduceOperation { function_call_id: \"c2\", collection: [Data { data: [104, 105], "
            "metadata: [0], content_type: \"text/plain\" }], function_name: \"g\", call_metadata: [] } }], "
            "output_function_call_id: \"c2\" }");
  // The fields are given by position: id, inputs, function_name, call_metadata, then the parent.
  FunctionCall call{"c", {}, "f", Bytes(), std::nullopt};
  EXPECT_EQ(json::debug_text(call),
            "FunctionCall { function_call_id: \"c\", inputs: [], function_name: \"f\", call_metadata: [], "
            "parent_function_call_id: None }");
  // Texts are quoted and escaped: quote, backslash, tab, CR, LF, NUL,
  // other controls and combining marks.
  EXPECT_EQ(json::debug_text(RequestStateOperation(StateSet{"a\"b\\c\t\r\n", std::string("\0\x01" "e\xcc\x81", 5)})),
            R"(Set { key: "a\"b\\c\t\r\n", value_base64: "\0\u{1}e\u{301}" })");
  // A precomposed é is printed unescaped. Only controls and combining marks are escaped, not all
  // non-ASCII text.
  EXPECT_EQ(json::debug_text(RequestStateOperation(StateGet{"k\xc3\xa9"})), "Get { key: \"k\xc3\xa9\" }");
}

}  // namespace
}  // namespace corvinthal::function_agent::testing
