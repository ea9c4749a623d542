// The runner protocol and deterministic replay: pure state, one message at
// a time. Each table is a script whose rows run in order against one
// protocol, so a row sees what the rows before it did.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "function_agent/records/runner_output.hpp"
#include "function_agent/runtime/runner_protocol.hpp"

namespace corvinthal::function_agent::testing {
namespace {

// Gives each command kind a short fixed text so that one script row states its whole outcome. A
// FunctionCall shows its watcher id, history sequence, operation count and output call id.
std::string show(const RuntimeCommand& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, CommandInitialized>) return "Initialized";
        else if constexpr (std::is_same_v<V, CommandSuspend>) return "Suspend " + v.attempt_id;
        else if constexpr (std::is_same_v<V, CommandResume>) return "Resume " + v.attempt_id;
        else if constexpr (std::is_same_v<V, CommandProgress>) return "Progress " + v.message;
        else if constexpr (std::is_same_v<V, CommandFunctionCall>)
          return fmt::format("FunctionCall {} seq {} ops {} out {}", v.watcher_id, v.history_sequence,
                             v.updates.operations.size(), v.updates.output_function_call_id);
        else if constexpr (std::is_same_v<V, CommandRequestState>)
          return fmt::format("RequestState {} seq {}", v.operation_id, v.history_sequence);
        else if constexpr (std::is_same_v<V, CommandSuccess>) return "Success " + to_json(v.result);
        else
          return fmt::format("Failure {} {}", to_json(v.reason), v.message.value_or("-"));
      },
      c);
}

// A test message that does not parse is labelled "bad test message" and never reaches the
// protocol. That keeps script typos apart from protocol rejections. Several commands are joined
// with "; ", and "none" means the message produced no command.
std::string output(RunnerProtocol& p, std::string_view json) {
  auto message = SdkOutput::deserialize(json);
  if (!message.ok()) return "bad test message: " + message.error().text();
  auto r = p.apply_sdk_output(std::move(message).value());
  if (!r.ok()) return "error: " + r.error().full_text();
  std::string out;
  for (const auto& c : *r) out += (out.empty() ? "" : "; ") + show(c);
  return out.empty() ? "none" : out;
}

// The protocol may answer an agent input with nothing for the runner, which shows as "none".
// Otherwise the result is the SDK input's JSON text.
std::string input(RunnerProtocol& p, EmbeddedAgentInput in) {
  auto r = p.apply_agent_input(std::move(in));
  if (!r.ok()) return "error: " + r.error().full_text();
  if (!*r) return "none";
  std::string out;
  SdkInput::write(**r, out);
  return out;
}

// The fence token is 5 and function_run_id is run-1, which later shows up as
// parent_function_call_id in call-graph output. If the history text does not decode, the failure
// is recorded but the assignment is still returned with an empty history.
EmbeddedAgentInput assign(std::string id, std::string history_json = "[]") {
  auto a = std::make_unique<AgentAssignment>();
  a->attempt_id = std::move(id);
  a->fence_token = 5;
  a->function_run_id = "run-1";
  auto history = json::decode<std::vector<ExecutionHistoryEntry>>(history_json);
  if (history.ok()) a->execution_history = std::move(history).value();
  else ADD_FAILURE() << "history: " << history.error().error.text();
  return a;
}

// The parameters take attempt before watcher, while the struct stores watcher before attempt. The
// outcome is always timed out.
AgentFunctionCallResult call_result(std::string attempt, std::string watcher, std::uint64_t fence) {
  return AgentFunctionCallResult{std::move(watcher), std::move(attempt), fence, CallResultTimedOut{}};
}

struct Step {
  std::string message;  // SdkOutput JSON
  std::string expected;
};

// All rows act on the same protocol, so definitions, sequences and finished attempts carry over
// from row to row.
void run_script(RunnerProtocol& p, const std::vector<Step>& steps) {
  for (const auto& s : steps) EXPECT_EQ(output(p, s.message), s.expected) << s.message;
}

// A call with one data argument, "YQ==" with the given content type, and empty call metadata.
// Changing only the content type is enough to make a redefinition differ.
std::string call(std::string id, std::string content_type = "text/plain") {
  return fmt::format(R"({{"function_call_id":"{}","function_name":"f","inputs":[{{"source":"data","data_base64":"YQ==","metadata_base64":"","content_type":"{}"}}],"call_metadata_base64":""}})",
                     id, content_type);
}

TEST(RunnerProtocol, RunnerOutputs) {
  RunnerProtocol p;
  // Progress before initialization and a second initialized are both rejected. The protocol stays
  // usable afterwards, as the later rows show.
  run_script(p, {{R"({"type":"progress","attempt_id":"a1","message":"m"})",
                  "error: language runner emitted execution output before initialization"},
                 {R"({"type":"initialized"})", "Initialized"},
                 {R"({"type":"initialized"})", "error: language runner emitted initialized more than once"}});
  EXPECT_TRUE(p.initialized());
  // The 34 characters are exactly {"type":"assignment","assignment":, that is 21 for the tag
  // member and 13 for the key that follows.
  EXPECT_EQ(input(p, assign("a1")).substr(0, 34), R"({"type":"assignment","assignment":)");
  // The empty batch for the unknown attempt zz is reported as empty, so emptiness is checked
  // before the attempt is looked up. Rejected rows take no sequence number: the two watches take 1
  // and 2, and the next accepted request_state gets 3. Defining calls emits nothing, and repeating
  // an identical definition is accepted. Both watches report two operations. An operation id may
  // have 1 to 512 bytes and a key up to 1024 bytes. o2 is first rejected for its key and for bad
  // base64, so it is not yet used when the set request is accepted. A success whose output fails
  // to decode ends a1, which is why the last progress sees an unknown attempt.
  run_script(
      p, {
             {R"({"type":"progress","attempt_id":"zz","message":"m"})", "error: language runner referenced unknown attempt zz"},
             {R"({"type":"call_batch","attempt_id":"zz","calls":[]})",
              "error: language runner emitted an empty call batch for attempt zz"},
             {R"({"type":"suspend","attempt_id":"a1"})", "Suspend a1"},
             {R"({"type":"progress","attempt_id":"a1","message":"half"})", "Progress half"},
             {R"({"type":"call_batch","attempt_id":"a1","calls":[)" + call("c1") + "," + call("c2") + "]}", "none"},
             {R"({"type":"call_batch","attempt_id":"a1","calls":[)" + call("c1") + "]}", "none"},
             {R"({"type":"call_batch","attempt_id":"a1","calls":[)" + call("c1", "text/html") + "]}",
              "error: language runner redefined function call c1"},
             {R"({"type":"call_batch","attempt_id":"a1","calls":[)" + call("c3", " \u00a0") + "]}",
              "error: language runner emitted an empty function-call input content type"},
             {R"({"type":"call_batch","attempt_id":"a1","calls":[{"function_call_id":"c4","function_name":"f","inputs":[],"call_metadata_base64":"YQ="}]})",
              "error: decode language runner function-call metadata: Invalid padding"},
             {R"({"type":"call_batch","attempt_id":"a1","calls":[{"function_call_id":"","function_name":"f","inputs":[],"call_metadata_base64":""}]})",
              "error: language runner function call identity and function name must not be empty"},
             {R"({"type":"watch","attempt_id":"a1","function_call_id":"c9"})", "error: language runner watched unknown function call c9"},
             {R"({"type":"watch","attempt_id":"a1","function_call_id":"c1"})", "FunctionCall a1:1 seq 1 ops 2 out c1"},
             {R"({"type":"watch","attempt_id":"a1","function_call_id":"c1"})",
              "error: language runner watched function call c1 more than once"},
             {R"({"type":"watch","attempt_id":"a1","function_call_id":"c2","timeout_ms":5})", "FunctionCall a1:2 seq 2 ops 2 out c2"},
             {R"({"type":"request_state","attempt_id":"a1","operation_id":"","operation":{"operation":"get","key":"k"}})",
              "error: language runner request-state operation id must contain 1 to 512 bytes"},
             {R"({"type":"request_state","attempt_id":"a1","operation_id":")" + std::string(513, 'o') + R"(","operation":{"operation":"get","key":"k"}})",
              "error: language runner request-state operation id must contain 1 to 512 bytes"},
             {R"({"type":"request_state","attempt_id":"a1","operation_id":")" + std::string(512, 'o') + R"(","operation":{"operation":"get","key":")" + std::string(1024, 'k') + R"("}})",
              "RequestState " + std::string(512, 'o') + " seq 3"},
             {R"({"type":"request_state","attempt_id":"a1","operation_id":"o2","operation":{"operation":"get","key":")" + std::string(1025, 'k') + R"("}})",
              "error: language runner request-state key contains 1025 bytes; maximum is 1024"},
             {R"({"type":"request_state","attempt_id":"a1","operation_id":"o2","operation":{"operation":"set","key":"k","value_base64":"!"}})",
              "error: decode language runner request-state value: Invalid symbol 33, offset 0."},
             {R"({"type":"request_state","attempt_id":"a1","operation_id":"o2","operation":{"operation":"set","key":"k","value_base64":"YQ=="}})",
              "RequestState o2 seq 4"},
             {R"({"type":"request_state","attempt_id":"a1","operation_id":"o2","operation":{"operation":"get","key":"k"}})",
              "error: language runner reused request-state operation id o2"},
             {R"({"type":"success","attempt_id":"a1","result":{"type":"value","output_base64":"x","metadata_base64":"","content_type":"t"}})",
              "error: decode language runner function output: Invalid input length: 1"},
             {R"({"type":"progress","attempt_id":"a1","message":"m"})", "error: language runner referenced unknown attempt a1"},
         });
  EXPECT_FALSE(p.is_finished("a1"));  // a rejected value ends the attempt without remembering it
  EXPECT_EQ(input(p, assign("a2")).substr(0, 20), R"({"type":"assignment")");
  // A tail call must name a call defined earlier in the same attempt. nope was never defined, so
  // the success is rejected.
  run_script(p, {
                    {R"({"type":"call_batch","attempt_id":"a2","calls":[)" + call("t") + "]}", "none"},
                    {R"({"type":"success","attempt_id":"a2","result":{"type":"call_graph","output_function_call_id":"nope"}})",
                     "error: language runner returned unknown tail call nope"},
                });
  EXPECT_EQ(input(p, assign("a3")).substr(0, 20), R"({"type":"assignment")");
  // In a3's accepted tail call, the call becomes a function_call operation. The data argument is
  // written as "data" with its base64 text kept, and run-1 is the parent. After success the
  // attempt is finished, and the late progress and failure both produce nothing instead of an
  // error.
  run_script(p, {
                    {R"({"type":"call_batch","attempt_id":"a3","calls":[)" + call("t") + "]}", "none"},
                    {R"({"type":"success","attempt_id":"a3","result":{"type":"call_graph","output_function_call_id":"t"}})",
                     R"(Success {"type":"call_graph","updates":{"operations":[{"type":"function_call","call":{"function_call_id":"t","inputs":[{"source":"data","data":"YQ==","content_type":"text/plain"}],"function_name":"f","call_metadata":"","parent_function_call_id":"run-1"}}],"output_function_call_id":"t"}})"},
                    {R"({"type":"progress","attempt_id":"a3","message":"late"})", "none"},
                    {R"({"type":"failure","attempt_id":"a3","reason":"cancelled"})", "none"},
                });
  EXPECT_TRUE(p.is_finished("a3"));
}

// Duplicate, stale and unknown inputs are mostly dropped quietly with "none". Errors come only for
// a fence mismatch, an unknown watcher on a live attempt, and a state result for an unknown
// operation.
TEST(RunnerProtocol, AgentInputsFencesDuplicatesAndTheFinishedMemory) {
  RunnerProtocol p;
  (void)output(p, R"({"type":"initialized"})");
  EXPECT_NE(input(p, assign("a1")), "none");
  EXPECT_EQ(input(p, assign("a1")), "none");  // already active
  // The fence token is compared before the watcher is looked up, so this row fails on the fence
  // even though a1:1 does not exist yet.
  EXPECT_EQ(input(p, call_result("a1", "a1:1", 6)),
            "error: function-call result fence token 6 does not match attempt a1 fence token 5");
  EXPECT_EQ(input(p, call_result("a1", "a1:1", 5)), "error: function-call result references unknown watcher a1:1");
  // A result for an attempt the protocol does not know is dropped without error.
  EXPECT_EQ(input(p, call_result("gone", "w", 1)), "none");
  (void)output(p, R"({"type":"call_batch","attempt_id":"a1","calls":[)" + call("c1") + "]}");
  (void)output(p, R"({"type":"watch","attempt_id":"a1","function_call_id":"c1"})");
  // After watching c1, watcher a1:1 exists. A timed-out result then becomes a call_result for c1,
  // and the second identical result finds nothing left to deliver.
  EXPECT_EQ(input(p, call_result("a1", "a1:1", 5)),
            R"({"type":"call_result","attempt_id":"a1","function_call_id":"c1","outcome":"timed_out"})");
  EXPECT_EQ(input(p, call_result("a1", "a1:1", 5)), "none");  // delivered once

  // Before o1 is requested this result is an error. Once o1 has been answered, the same result
  // gives "none".
  AgentRequestStateResult state{"o1", "a1", 5, StateResultSet{}};
  EXPECT_EQ(input(p, state), "error: request-state result references unknown operation o1");
  (void)output(p, R"({"type":"request_state","attempt_id":"a1","operation_id":"o1","operation":{"operation":"get","key":"k"}})");
  EXPECT_EQ(input(p, AgentRequestStateResult{"o1", "a1", 5, StateResultGet{}}),
            R"({"type":"request_state_result","result":{"operation_id":"o1","attempt_id":"a1","fence_token":5,"result":"get"}})");
  EXPECT_EQ(input(p, state), "none");

  EXPECT_EQ(input(p, AgentCancel{"nobody"}), "none");
  // The cancel marks a1 finished, which is why the assignment on the next line is ignored.
  EXPECT_EQ(input(p, AgentCancel{"a1"}), R"({"type":"cancel","attempt_id":"a1"})");
  EXPECT_EQ(input(p, assign("a1")), "none");  // finished: a late assignment is ignored
  EXPECT_EQ(input(p, AgentShutdown{}), R"({"type":"shutdown"})");

  // 4096 other attempts finish after a1: it is forgotten and may run again.
  for (int i = 0; i < 4096; ++i) p.remember_finished(fmt::format("x{}", i));
  EXPECT_EQ(p.finished_count(), 4096U);
  EXPECT_FALSE(p.is_finished("a1"));
  EXPECT_NE(input(p, assign("a1")), "none");
}

// Only the written form of each input is fixed here. The value result writes just metadata_base64
// and content_type, a failure writes only its reason, and a set state result writes "set".
TEST(RunnerProtocol, SdkInputCallResultForms) {
  SdkInput value = SdkInputCallResult{"a", "c", SdkCallValue{"", std::nullopt, std::nullopt, "", "t"}};
  SdkInput failure = SdkInputCallResult{"a", "c", SdkCallFailure{FailureReason::out_of_memory}};
  SdkInput set = SdkInputRequestStateResult{SdkStateResult{"o", "a", 1, SdkStateWasSet{}}};
  std::string out;
  for (const SdkInput* i : {&value, &failure, &set}) {
    SdkInput::write(*i, out);
    out += '\n';
  }
  EXPECT_EQ(out,
            R"({"type":"call_result","attempt_id":"a","function_call_id":"c","outcome":"success","metadata_base64":"","content_type":"t"})" "\n"
            R"({"type":"call_result","attempt_id":"a","function_call_id":"c","outcome":"failure","reason":"out_of_memory"})" "\n"
            R"({"type":"request_state_result","result":{"operation_id":"o","attempt_id":"a","fence_token":1,"result":"set"}})" "\n");
}

// History entries in their wire form.
std::string set_entry(std::uint64_t seq, std::string value) {
  // A history entry for a set of key k at the given sequence, with its timestamps at 0.
  return fmt::format(R"({{"sequence":{},"command":{{"type":"request_state","operation":{{"operation":"set","key":"k","value_base64":"{}"}}}},"created_at_ms":0,"updated_at_ms":0}})",
                     seq, value);
}

// Each attempt's commands are matched, in order, against its assignment's durable history. same
// matches entry 1 and goes past the end into new commands at sequence 2. other diverges at entry 1
// and is failed, so its later progress is ignored. short ends after one of two entries and is
// failed. fresh has no history, so its sequences just count up from 1, and a failure from the
// runner passes through as a Failure command.
TEST(Replay, CommandsAreCheckedAgainstTheDurableHistory) {
  RunnerProtocol p;
  (void)output(p, R"({"type":"initialized"})");
  const std::string set_k = R"("operation":{"operation":"set","key":"k","value_base64":"YQ=="}})";
  (void)input(p, assign("same", "[" + set_entry(1, "YQ==") + "]"));
  (void)input(p, assign("other", "[" + set_entry(1, "YQ==") + "]"));
  (void)input(p, assign("short", "[" + set_entry(1, "YQ==") + "," + set_entry(2, "Yg==") + "]"));
  (void)input(p, assign("fresh"));
  run_script(
      p, {
             {R"({"type":"request_state","attempt_id":"same","operation_id":"o",)" + set_k, "RequestState o seq 1"},
             {R"({"type":"request_state","attempt_id":"same","operation_id":"o2",)" + set_k, "RequestState o2 seq 2"},
             {R"({"type":"request_state","attempt_id":"other","operation_id":"o","operation":{"operation":"get","key":"k"}})",
              R"(Failure "replay_event_history_mismatch" deterministic replay mismatch at execution-history sequence 1: )"
              R"(expected RequestState { operation: Set { key: "k", value_base64: "YQ==" } }, )"
              R"(observed RequestState { operation: Get { key: "k" } })"},
             {R"({"type":"progress","attempt_id":"other","message":"m"})", "none"},
             {R"({"type":"request_state","attempt_id":"short","operation_id":"o",)" + set_k, "RequestState o seq 1"},
             {R"({"type":"success","attempt_id":"short","result":{"type":"value","output_base64":"","metadata_base64":"","content_type":"t"}})",
              R"(Failure "replay_event_history_mismatch" deterministic replay ended after 1 commands but durable history contains 2)"},
             {R"({"type":"call_batch","attempt_id":"fresh","calls":[)" + call("c") + "]}", "none"},
             {R"({"type":"watch","attempt_id":"fresh","function_call_id":"c"})", "FunctionCall fresh:1 seq 1 ops 1 out c"},
             {R"({"type":"request_state","attempt_id":"fresh","operation_id":"o",)" + set_k, "RequestState o seq 2"},
             {R"({"type":"failure","attempt_id":"fresh","reason":"function_error","message":"boom"})",
              R"(Failure "function_error" boom)"},
         });
}

// A replayed watch matches its history entry only if the timeout and the argument order both
// match. A missing timeout, a timeout of 6 instead of 5, and the swapped x and y each give a
// mismatch.
TEST(Replay, FunctionCallsCompareTimeoutsAndArgumentOrder) {
  const std::string history =
      R"([{"sequence":1,"command":{"type":"function_call","updates":{"operations":[{"type":"function_call","call":{"function_call_id":"c","inputs":[{"source":"function_run_output","function_call_id":"x"},{"source":"function_run_output","function_call_id":"y"}],"function_name":"f","call_metadata":"","parent_function_call_id":"run-1"}}],"output_function_call_id":"c"},"timeout_ms":5},"created_at_ms":0,"updated_at_ms":0}])";
  const std::string in_order =
      R"({"function_call_id":"c","function_name":"f","inputs":[{"source":"function_run_output","function_call_id":"x"},{"source":"function_run_output","function_call_id":"y"}],"call_metadata_base64":""})";
  const std::string swapped =
      R"({"function_call_id":"c","function_name":"f","inputs":[{"source":"function_run_output","function_call_id":"y"},{"source":"function_run_output","function_call_id":"x"}],"call_metadata_base64":""})";
  struct Case {
    std::string call;
    std::string watch_tail;
    bool matches;
  };
  const Case cases[] = {
      {in_order, R"(,"timeout_ms":5})", true},
      {in_order, "}", false},
      {in_order, R"(,"timeout_ms":6})", false},
      {swapped, R"(,"timeout_ms":5})", false},
  };
  // Each case builds its own protocol, so the attempt a from one case is never seen as active or
  // finished by the next.
  for (const auto& c : cases) {
    RunnerProtocol p;
    (void)output(p, R"({"type":"initialized"})");
    (void)input(p, assign("a", history));
    (void)output(p, R"({"type":"call_batch","attempt_id":"a","calls":[)" + c.call + "]}");
    const std::string r = output(p, R"({"type":"watch","attempt_id":"a","function_call_id":"c")" + c.watch_tail);
    EXPECT_EQ(r.starts_with("FunctionCall a:1 seq 1"), c.matches) << r;
    if (!c.matches) {
      // A mismatch is reported at sequence 1 with the expected FunctionCall. Only the start of
      // that text is fixed, because the full graph update follows it.
      EXPECT_TRUE(r.starts_with(R"(Failure "replay_event_history_mismatch" deterministic replay mismatch at execution-history sequence 1: expected FunctionCall { updates: GraphUpdates {)")) << r;
    }
  }
}

}  // namespace
}  // namespace corvinthal::function_agent::testing
