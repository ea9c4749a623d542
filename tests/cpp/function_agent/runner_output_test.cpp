// The runtime's messages to the agent core, read strictly.

#include <gtest/gtest.h>

#include "function_agent/record_outcome.hpp"
#include "function_agent/records/runner_output.hpp"

namespace corvinthal::function_agent::testing {
namespace {

// Reads the text as SdkOutput and, on success, writes it back after "ok: ". Each row therefore
// shows how the record is normalized: dropped unknown members, nulls filled in for absent
// optionals, defaulted base64 fields.
std::string message_outcome(std::string_view text) {
  auto r = SdkOutput::deserialize(text);
  if (!r.ok()) return r.error().text();
  return "ok: " + to_json(*r);
}

// A message may come as a tagged object or as a positional array whose first element is the tag.
// Unknown members are dropped beside initialized but rejected inside variants with fields. Only
// errors found at the outer level (tag, duplicates, trailing text, end of input) carry a line and
// column.
TEST(SdkOutput, MessagesAndTheirStrictness) {
  // Three inputs share this result: timeout_ms left out, set to null, or left off the array form.
  const std::string no_timeout = R"(ok: {"type":"watch","attempt_id":"a","function_call_id":"c","timeout_ms":null})";
  // The failure reason is read either as a plain string or as a single-key map with a null value,
  // and a missing message comes back as null.
  const std::string no_message = R"(ok: {"type":"failure","attempt_id":"a","reason":"cancelled","message":null})";
  const Row rows[] = {
      {R"({"type":"initialized","x":1})", R"(ok: {"type":"initialized"})"},
      {R"(["initialized"])", R"(ok: {"type":"initialized"})"},
      {R"(["initialized",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type":"suspend","attempt_id":"a","x":1})", "unknown field `x`, expected `attempt_id`"},
      {R"({"attempt_id":"a","type":"resume"})", R"(ok: {"type":"resume","attempt_id":"a"})"},
      {R"({"type":"progress","attempt_id":"a","message":"m"})",
       R"(ok: {"type":"progress","attempt_id":"a","message":"m"})"},
      {R"({"type":"progress","attempt_id":"a","message":null})", "invalid type: null, expected a string"},
      {R"(["progress","a","m"])", R"(ok: {"type":"progress","attempt_id":"a","message":"m"})"},
      {R"(["progress","a"])", "invalid length 1, expected struct variant SdkOutput::Progress with 2 elements"},
      {R"({"type":"watch","attempt_id":"a","function_call_id":"c"})", no_timeout},
      {R"({"type":"watch","attempt_id":"a","function_call_id":"c","timeout_ms":null})", no_timeout},
      {R"(["watch","a","c"])", no_timeout},
      {R"(["watch","a","c",5,6])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"watch","attempt_id":"a","function_call_id":"c","timeout_ms":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"watch","attempt_id":"a","function_call_id":"c","timeout_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"failure","attempt_id":"a","reason":"cancelled"})", no_message},
      {R"({"type":"failure","attempt_id":"a","reason":{"cancelled":null},"message":null})", no_message},
      {R"({"type":"failure","attempt_id":"a","reason":"out_of_memory","message":"oom"})",
       R"(ok: {"type":"failure","attempt_id":"a","reason":"out_of_memory","message":"oom"})"},
      {R"({"type":"failure","attempt_id":"a"})", "missing field `reason`"},
      {R"({"type":"request_state","attempt_id":"a","operation_id":"o","operation":{"operation":"get","key":"k"}})",
       R"(ok: {"type":"request_state","attempt_id":"a","operation_id":"o","operation":{"operation":"get","key":"k"}})"},
      {R"({"type":"request_state","attempt_id":"a","operation_id":"o","operation":{"operation":"get","key":"k","value_base64":""}})",
       "unknown field `value_base64`, expected `key`"},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"({"type":"stop"})",
       "unknown variant `stop`, expected one of `initialized`, `suspend`, `resume`, `progress`, `call_batch`, "
       "`watch`, `request_state`, `success`, `failure` at line 1 column 14"},
      {R"({"type":"resume","type":"resume","attempt_id":"a"})", "duplicate field `type` at line 1 column 23"},
      {R"({"attempt_id":"a"})", "missing field `type` at line 1 column 18"},
      {"[]", "missing field `type` at line 1 column 2"},
      {"42", "invalid type: integer `42`, expected internally tagged enum SdkOutput at line 1 column 2"},
      {R"({"type":"resume","attempt_id":"a"} {"type":"resume","attempt_id":"b"})",
       "trailing characters at line 1 column 36"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
  };
  // Rows are independent, and a failing row prints its input so the table entry can be found.
  for (const auto& row : rows) EXPECT_EQ(message_outcome(row.input), row.expected) << row.input;
}

// Inside a success, metadata_base64 defaults to "" while content_type is required. The result tag
// may be a variant index: 1 gives call_graph and 0 gives value, so 2 is out of range for the two
// variants.
TEST(SdkOutput, SuccessResults) {
  auto success = [](const std::string& result) {
    return R"({"type":"success","attempt_id":"a","result":)" + result + "}";
  };
  // Each expected text repeats the whole wrapper because message_outcome writes the full message
  // back, not just the result.
  const Row rows[] = {
      {success(R"({"type":"value","output_base64":"aGk=","content_type":"text/plain"})"),
       "ok: " + success(R"({"type":"value","output_base64":"aGk=","metadata_base64":"","content_type":"text/plain"})")},
      {success(R"({"type":"value","output_base64":"aGk="})"), "missing field `content_type`"},
      {success(R"({"type":"value","output_base64":"","content_type":"t","x":1})"),
       "unknown field `x`, expected one of `output_base64`, `metadata_base64`, `content_type`"},
      {success(R"({"type":1,"output_function_call_id":"c"})"),
       "ok: " + success(R"({"type":"call_graph","output_function_call_id":"c"})")},
      {success(R"([0,"","m","t"])"),
       "ok: " + success(R"({"type":"value","output_base64":"","metadata_base64":"m","content_type":"t"})")},
      {success(R"({"type":2})"), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {success(R"("value")"), R"(invalid type: string "value", expected internally tagged enum SdkSuccessResult)"},
      {success(R"(["call_graph"])"),
       "invalid length 0, expected struct variant SdkSuccessResult::CallGraph with 1 element"},
  };
  for (const auto& row : rows) EXPECT_EQ(message_outcome(row.input), row.expected) << row.input;
}

// An empty calls list parses here, since emptiness is not a reading rule. Calls and arguments also
// take positional array forms: a call has four elements, and the argument source may be an index
// (1 means data) or a name.
TEST(SdkOutput, CallBatches) {
  auto batch = [](const std::string& calls) {
    return R"({"type":"call_batch","attempt_id":"a","calls":)" + calls + "}";
  };
  // A call without call_metadata_base64 is written back with it set to "", and a data argument
  // gains metadata_base64 "" the same way.
  const Row rows[] = {
      {batch("[]"), "ok: " + batch("[]")},
      {batch(R"([{"function_call_id":"c","function_name":"f","inputs":[]}])"),
       "ok: " + batch(R"([{"function_call_id":"c","function_name":"f","inputs":[],"call_metadata_base64":""}])")},
      {batch(R"([["c","f",[{"source":1,"data_base64":"aGk=","content_type":"t"},["function_run_output","c0"]],"bQ=="]])"),
       "ok: " + batch(R"([{"function_call_id":"c","function_name":"f","inputs":[{"source":"data","data_base64":"aGk=",)"
                      R"("metadata_base64":"","content_type":"t"},{"source":"function_run_output","function_call_id":"c0"}],)"
                      R"("call_metadata_base64":"bQ=="}])")},
      {batch(R"([{"function_call_id":"c","function_name":"f","inputs":[],"x":1}])"),
       "unknown field `x`, expected one of `function_call_id`, `function_name`, `inputs`, `call_metadata_base64`"},
      {batch(R"([{"function_call_id":"c","function_name":"f","inputs":[{"source":"data","data_base64":""}]}])"),
       "missing field `content_type`"},
      {batch(R"([{"function_call_id":"c","function_name":"f","inputs":[{"source":"function_run_output","function_call_id":"c0","x":1}]}])"),
       "unknown field `x`, expected `function_call_id`"},
      {batch(R"([{"function_call_id":"c","function_name":"f","inputs":[5]}])"),
       "invalid type: integer `5`, expected internally tagged enum SdkFunctionArgument"},
      {batch(R"([{"function_call_id":"c","function_name":"f","inputs":{}}])"), "invalid type: map, expected a sequence"},
      {batch("[5]"), "invalid type: integer `5`, expected struct SdkFunctionCall"},
      {batch(R"([["c","f"]])"), "invalid length 2, expected struct SdkFunctionCall with 4 elements"},
      {batch("null"), "invalid type: null, expected a sequence"},
  };
  for (const auto& row : rows) EXPECT_EQ(message_outcome(row.input), row.expected) << row.input;

  // The data argument's array form is source, data_base64, metadata_base64, content_type. It
  // compares equal to the struct built from the last three in that order.
  auto r = SdkOutput::deserialize(batch(R"([{"function_call_id":"c","function_name":"f","inputs":[["data","aGk=","","t"]]}])"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& call = std::get<SdkCallBatch>(*r).calls.at(0);
  EXPECT_EQ(call.inputs, (std::vector<SdkFunctionArgument>{SdkDataArgument{"aGk=", "", "t"}}));
}

// The outer object is one level and the x member adds levels-1 brackets. So nested(127) has 127
// levels, and nested(128) exceeds the limit.
TEST(SdkOutput, NestingDepth) {
  // The tag scan reads the other members as generic values: 127 levels in
  // all read, 128 do not.
  auto nested = [](int levels) {
    return R"({"type":"initialized","x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_EQ(message_outcome(nested(127)), R"(ok: {"type":"initialized"})");
  // The prefix {"type":"initialized","x": fills columns 1 to 26. The 127 opening brackets then
  // take columns 27 to 153, so the failure is reported at the last of them.
  EXPECT_EQ(message_outcome(nested(128)), "recursion limit exceeded at line 1 column 153");
}

}  // namespace
}  // namespace corvinthal::function_agent::testing
