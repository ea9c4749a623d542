// Execution history entries: their commands and results, the comparison the
// replay relies on, and the replay mismatch message.

#include <gtest/gtest.h>

#include "function_agent/record_outcome.hpp"
#include "function_agent/records/execution_history.hpp"

namespace corvinthal::function_agent::testing {
namespace {

// A request_state get command, reused as the command of most entries below.
const std::string kGet = R"({"type":"request_state","operation":{"operation":"get","key":"k"}})";
// Fixed timestamps that entry() always writes last, so expected texts built with entry() match the
// written key order.
const std::string kTimes = R"("created_at_ms":10,"updated_at_ms":11)";

// Builds an entry in declaration order. `rest`, if given, must start with a comma and is placed
// before the timestamps. For example, entry("1", kGet) gives
// {"sequence":1,"command":<kGet>,"created_at_ms":10,"updated_at_ms":11}.
std::string entry(const std::string& sequence, const std::string& command, const std::string& rest = {}) {
  return R"({"sequence":)" + sequence + R"(,"command":)" + command + rest + "," + kTimes + "}";
}

// An absent result and a null result read the same, and both are left out when written. Unknown
// keys at the entry and command levels are ignored, but inside a request-state operation they are
// refused. A function_call command always writes timeout_ms, as null when absent.
TEST(ExecutionHistoryEntry, ReadsAndWrites) {
  const std::string no_result = "ok: " + entry("1", kGet);
  const std::string call = R"({"type":"function_call","updates":{"operations":[],"output_function_call_id":"o"}})";
  const std::string call_written =
      R"({"type":"function_call","updates":{"operations":[],"output_function_call_id":"o"},"timeout_ms":null})";
  // For a call outcome given by position, 2 selects timed_out, following the order success,
  // failure, timed_out. sequence accepts the full u64 range up to 18446744073709551615. Timestamps
  // must be numbers: "10" is refused.
  const Row rows[] = {
      {entry("1", kGet), no_result},
      {entry("1", kGet, R"(,"result":null)"), no_result},
      {R"({"x":[1],"updated_at_ms":11,"created_at_ms":10,"command":{"key":"k","z":0,"type":"request_state",)"
       R"("operation":{"operation":"get","key":"k"}},"sequence":1})",
       no_result},
      {entry("2", kGet, R"(,"result":{"type":"request_state","result":{"type":"get","value":"aGk="}})"),
       "ok: " + entry("2", kGet, R"(,"result":{"type":"request_state","result":{"type":"get","value":"aGk="}})")},
      {entry("2", call), "ok: " + entry("2", call_written)},
      {entry("2", call_written), "ok: " + entry("2", call_written)},
      // Inside the result the call outcome's tag may be its position.
      {entry("2", call, R"(,"result":{"type":"function_call","result":{"outcome":2}})"),
       "ok: " + entry("2", call_written, R"(,"result":{"type":"function_call","result":{"outcome":"timed_out"}})")},
      {entry("18446744073709551615", kGet), "ok: " + entry("18446744073709551615", kGet)},
      {entry("-1", kGet), "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {entry("1.5", kGet), "invalid type: floating point `1.5`, expected u64 at line 1 column 15"},
      {R"({"sequence":1,"command":)" + kGet + R"(,"created_at_ms":"10","updated_at_ms":11})",
       R"(invalid type: string "10", expected u64 at line 1 column 111)"},
      {entry("1", R"({"type":"request_state","operation":{"operation":"get","key":"k","x":1}})"),
       "unknown field `x`, expected `key` at line 1 column 96"},
      {entry("1", R"({"type":1,"operation":{"operation":"get","key":"k"}})"),
       "invalid type: integer `1`, expected variant identifier at line 1 column 33"},
      {entry("1", R"({"type":"function_call","updates":{"operations":[],"output_function_call_id":"o"},"timeout_ms":-5})"),
       "invalid value: integer `-5`, expected u64 at line 1 column 122"},
      {R"({"sequence":1,"command":)" + kGet + "}", "missing field `created_at_ms` at line 1 column 91"},
  };
  // Columns again count from the start of the text entry() builds, so editing kGet or kTimes
  // shifts them.
  for (const auto& row : rows) EXPECT_EQ(outcome<ExecutionHistoryEntry>(row.input), row.expected) << row.input;
}

// Three entries cover both command kinds, a function-call failure result, a set result and a
// missing result. They show a whole list is read and written back with no change.
TEST(ExecutionHistoryEntry, AHistoryIsWrittenBackByteForByte) {
  std::string history = "[";
  history += entry("1", R"({"type":"function_call","updates":{"operations":[{"type":"function_call","call":)"
                       R"({"function_call_id":"c","inputs":[{"source":"data","data":"AAEC","content_type":"a/b"}],)"
                       R"("function_name":"f","call_metadata":"","parent_function_call_id":"p"}}],)"
                       R"("output_function_call_id":"c"},"timeout_ms":5000})",
                  R"(,"result":{"type":"function_call","result":{"outcome":"failure","reason":"cancelled"}})");
  // The commas separate the entries inside the JSON array.
  history += ',';
  history += entry("2", R"({"type":"request_state","operation":{"operation":"set","key":"k","value_base64":"dg=="}})",
                  R"(,"result":{"type":"request_state","result":{"type":"set"}})");
  history += ',';
  history += entry("3", kGet);
  history += ']';
  EXPECT_EQ(outcome<std::vector<ExecutionHistoryEntry>>(history), "ok: " + history);
}

// Command equality follows the order of operations and the presence of timeout_ms, and survives a
// round trip through to_json.
TEST(ExecutionHistoryCommand, EqualityAndRendering) {
  const auto two = read_ok<ExecutionHistoryCommand>(
      R"({"type":"function_call","updates":{"operations":[)"
      R"({"type":"function_call","call":{"function_call_id":"a","inputs":[],"function_name":"f"}},)"
      R"({"type":"function_call","call":{"function_call_id":"b","inputs":[],"function_name":"f"}}],)"
      R"("output_function_call_id":"b"},"timeout_ms":5})");
  auto swapped = two;
  // `ops` refers into `swapped` itself, so the swap changes `swapped` and leaves `two` as it was.
  auto& ops = std::get<HistoryFunctionCall>(swapped).updates.operations;
  std::swap(ops[0], ops[1]);
  EXPECT_NE(two, swapped);
  auto no_timeout = two;
  std::get<HistoryFunctionCall>(no_timeout).timeout_ms.reset();
  EXPECT_NE(two, no_timeout);
  EXPECT_EQ(two, read_ok<ExecutionHistoryCommand>(to_json(two)));

  EXPECT_EQ(json::debug_text(no_timeout),
            "FunctionCall { updates: GraphUpdates { operations: [FunctionCall { call: FunctionCall { "
            "function_call_id: \"a\", inputs: [], function_name: \"f\", call_metadata: [], "
            "parent_function_call_id: None } }, FunctionCall { call: FunctionCall { function_call_id: \"b\", "
            "inputs: [], function_name: \"f\", call_metadata: [], parent_function_call_id: None } }], "
            "output_function_call_id: \"b\" }, timeout_ms: None }");
  // Aggregate order is updates, then timeout_ms, so 5 renders as Some(5).
  EXPECT_EQ(json::debug_text(ExecutionHistoryCommand(HistoryFunctionCall{GraphUpdates{{}, "o"}, 5})),
            R"(FunctionCall { updates: GraphUpdates { operations: [], output_function_call_id: "o" }, timeout_ms: Some(5) })");
  // The HistoryRequestState wrapper is rendered as RequestState around the operation's own text.
  EXPECT_EQ(json::debug_text(ExecutionHistoryCommand(HistoryRequestState{StateSet{"K", "V"}})),
            R"(RequestState { operation: Set { key: "K", value_base64: "V" } })");
}

TEST(ReplayEventHistoryMismatch, MessageStaysOnOneLine) {
  // The quote in this key checks that rendering escapes it instead of ending the string early.
  const ExecutionHistoryCommand expected(HistoryRequestState{StateGet{"a\"b"}});
  const ExecutionHistoryCommand observed(HistoryRequestState{StateSet{"line\nbreak", "dg=="}});
  // at() builds the message from the history sequence and the debug_text of both commands.
  const auto mismatch = ReplayEventHistoryMismatch::at(7, expected, observed);
  EXPECT_EQ(mismatch.text(),
            R"(deterministic replay mismatch at execution-history sequence 7: expected RequestState { )"
            R"(operation: Get { key: "a\"b" } }, observed RequestState { operation: Set { key: "line\nbreak", )"
            R"(value_base64: "dg==" } })");
  // Because debug_text escapes the newline in "line\nbreak" as backslash-n, the message contains
  // no raw line break.
  EXPECT_EQ(mismatch.text().find('\n'), std::string::npos);
  // render wraps the text in the type name and quotes and escapes it a second time. Each backslash
  // is doubled, and each quote becomes \".
  EXPECT_EQ(mismatch.render(),
            R"(ReplayEventHistoryMismatch("deterministic replay mismatch at execution-history sequence 7: )"
            R"(expected RequestState { operation: Get { key: \"a\\\"b\" } }, observed RequestState { operation: )"
            R"(Set { key: \"line\\nbreak\", value_base64: \"dg==\" } }"))");
  // A mismatch built directly from a string renders that string as it is, quoted.
  EXPECT_EQ(ReplayEventHistoryMismatch("x").render(), R"(ReplayEventHistoryMismatch("x"))");
}

}  // namespace
}  // namespace corvinthal::function_agent::testing
