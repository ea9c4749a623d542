// Registration and heartbeat bodies with their outbox events, and the
// Function Service's answers.

#include <gtest/gtest.h>

#include "function_agent/record_outcome.hpp"
#include "function_agent/records/agent_event.hpp"
#include "function_agent/records/heartbeat_response.hpp"
#include "function_agent/records/registration.hpp"

namespace corvinthal::function_agent::testing {
namespace {

// The aggregate order is agent_id, incarnation, registration token, public key. The token is a
// SecretString, yet its quote is still escaped when written.
TEST(Registration, RequestAndResponse) {
  RegisterAgentRequest request{"agent-1", "inc-7", json::SecretString("to\"ken"), "pk"};
  EXPECT_EQ(request.serialize(),
            R"({"agent_id":"agent-1","incarnation":"inc-7","registration_token":"to\"ken","credential_public_key":"pk"})");

  const std::string full =
      R"({"protocol_version":3,"agent_id":"ag","lease_expires_at_ms":100,"next_event_sequence":7,)"
      R"("sandbox_id":"sb","application":"app","application_version":"v1","function":"f","namespace":"n",)"
      R"("max_concurrency":4})";
  // protocol_version and max_concurrency are u32. 4294967296 is one past the largest u32, so it is
  // refused, as are negatives and floats. A missing field is reported only after unknown keys are
  // passed over, at the closing brace.
  const Row rows[] = {
      {full, "ok: " + full},
      {R"({"protocol_version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"protocol_version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {R"({"protocol_version":3.0})", "invalid type: floating point `3.0`, expected u32 at line 1 column 23"},
      {R"({"max_concurrency":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {R"({"agent_id":"ag","extra":[1],"max_concurrency":1})", "missing field `protocol_version` at line 1 column 49"},
      {R"("ok")", R"(invalid type: string "ok", expected struct RegisterAgentResponse at line 1 column 4)"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome<RegisterAgentResponse>(row.input), row.expected) << row.input;
  // deserialize returns a result whose value is reached through `->`.
  EXPECT_EQ(RegisterAgentResponse::deserialize(full)->max_concurrency, 4u);
}

// This is an empty list of operations with output "c", shared by every event that carries
// call-graph updates.
const GraphUpdates kUpdates{{}, "c"};

struct EventCase {
  AgentEvent event;
  std::string text;
};

// Builds twelve events, one for each kind and result variant, all for attempt "a" with fence token
// 2. Sequences run from 1 to 12, so cases[i] has sequence i + 1, and the index checks below rely
// on that.
std::vector<EventCase> event_cases() {
  std::vector<EventCase> cases;
  auto add = [&](std::uint64_t sequence, AgentEventKind kind, std::string text) {
    cases.push_back({AgentEvent{sequence, std::move(kind)}, std::move(text)});
  };
  add(1, EventProgress{"a", 2, ""},
      R"({"sequence":1,"type":"progress","attempt_id":"a","fence_token":2,"message":""})");
  add(2, EventResult{AttemptSuccess{"a", 2, ResultInlineValue{"aGk=", "", "text/plain"}}},
      R"({"sequence":2,"type":"result","result":{"outcome":"success","attempt_id":"a","fence_token":2,)"
      R"("result":{"type":"value","output_base64":"aGk=","metadata_base64":"","content_type":"text/plain"}}})");
  add(3, EventResult{AttemptSuccess{"a", 2, ResultUploadedValue{"w", "bQ==", "application/octet-stream"}}},
      R"({"sequence":3,"type":"result","result":{"outcome":"success","attempt_id":"a","fence_token":2,)"
      R"("result":{"type":"uploaded_value","write_id":"w","metadata_base64":"bQ==","content_type":"application/octet-stream"}}})");
  add(4, EventResult{AttemptSuccess{"a", 2, ResultCallGraph{kUpdates}}},
      R"({"sequence":4,"type":"result","result":{"outcome":"success","attempt_id":"a","fence_token":2,)"
      R"("result":{"type":"call_graph","updates":{"operations":[],"output_function_call_id":"c"}}}})");
  // An absent message is written explicitly as "message":null, not left out.
  add(5, EventResult{AttemptFailure{"a", 2, FailureReason::function_error, std::nullopt}},
      R"({"sequence":5,"type":"result","result":{"outcome":"failure","attempt_id":"a","fence_token":2,)"
      R"("reason":"function_error","message":null}})");
  add(6, EventResult{AttemptFailure{"a", 2, FailureReason::replay_event_history_mismatch, "m\n"}},
      R"({"sequence":6,"type":"result","result":{"outcome":"failure","attempt_id":"a","fence_token":2,)"
      R"("reason":"replay_event_history_mismatch","message":"m\n"}})");
  // An absent timeout is also written as null, while 500 in the next case is written as a number.
  add(7, EventFunctionCall{"a", 2, 1, "w", kUpdates, std::nullopt},
      R"({"sequence":7,"type":"function_call","attempt_id":"a","fence_token":2,"history_sequence":1,)"
      R"("watcher_id":"w","updates":{"operations":[],"output_function_call_id":"c"},"timeout_ms":null})");
  add(8, EventFunctionCall{"a", 2, 1, "w", kUpdates, 500},
      R"({"sequence":8,"type":"function_call","attempt_id":"a","fence_token":2,"history_sequence":1,)"
      R"("watcher_id":"w","updates":{"operations":[],"output_function_call_id":"c"},"timeout_ms":500})");
  add(9, EventFunctionCallResultAck{"a", 2, "w"},
      R"({"sequence":9,"type":"function_call_result_ack","attempt_id":"a","fence_token":2,"watcher_id":"w"})");
  add(10, EventRequestState{"a", 2, 3, "o", StateGet{"k"}},
      R"({"sequence":10,"type":"request_state","attempt_id":"a","fence_token":2,"history_sequence":3,)"
      R"("operation_id":"o","operation":"get","key":"k"})");
  add(11, EventRequestState{"a", 2, 3, "o", StateSet{"k", "dg=="}},
      R"({"sequence":11,"type":"request_state","attempt_id":"a","fence_token":2,"history_sequence":3,)"
      R"("operation_id":"o","operation":"set","key":"k","value_base64":"dg=="})");
  add(12, EventRequestStateResultAck{"a", 2, "o"},
      R"({"sequence":12,"type":"request_state_result_ack","attempt_id":"a","fence_token":2,"operation_id":"o"})");
  return cases;
}

// Besides checking each text, this shows that attempt_id() and fence_token() work for every kind
// of event.
TEST(AgentEvent, EveryKindWritesEveryField) {
  for (const auto& c : event_cases()) {
    EXPECT_EQ(c.event.serialize(), c.text);
    EXPECT_EQ(c.event.attempt_id(), "a") << c.text;
    EXPECT_EQ(c.event.fence_token(), 2u) << c.text;
  }
  const auto cases = event_cases();
  // cases[6] and cases[8] are sequences 7 and 9, a function_call and its result ack, and both
  // carry watcher "w". cases[9] is the request_state get, which has none, so its accessor returns
  // nullptr.
  EXPECT_EQ(*cases[6].event.watcher_id(), "w");
  EXPECT_EQ(*cases[8].event.watcher_id(), "w");
  EXPECT_EQ(cases[9].event.watcher_id(), nullptr);
  // cases[10] and cases[11] are the request_state set and its ack, both carrying operation "o".
  // The progress event in cases[0] has no operation id.
  EXPECT_EQ(*cases[10].event.operation_id(), "o");
  EXPECT_EQ(*cases[11].event.operation_id(), "o");
  EXPECT_EQ(cases[0].event.operation_id(), nullptr);
}

TEST(AgentEvent, TextsAreEscapedAsJsonWants) {
  const AgentEvent event{1, EventProgress{"a", 2, std::string("q\"b\\s\t\x01\x1f\x7f\b\f\r\n\xc3\xa9\0", 16)}};
  EXPECT_EQ(event.serialize(),
            "{\"sequence\":1,\"type\":\"progress\",\"attempt_id\":\"a\",\"fence_token\":2,"
            "\"message\":\"q\\\"b\\\\s\\t\\u0001\\u001f\x7f\\b\\f\\r\\n\xc3\xa9\\u0000\"}");
}

// The aggregate order is incarnation, available_slots, active attempts, events. Empty lists are
// still written as [].
TEST(HeartbeatRequest, EventsTakeTheSameBytesAloneAsInTheBody) {
  HeartbeatRequest empty{"inc", 2, {}, {}};
  const std::string empty_body = empty.serialize();
  EXPECT_EQ(empty_body, R"({"incarnation":"inc","available_slots":2,"active_attempts":[],"events":[]})");

  // The fence token 18446744073709551615 is the largest u64, checking that active attempts keep
  // their full range.
  HeartbeatRequest full{"inc", 0, {{"a", 2}, {"b", 18446744073709551615u}}, {}};
  std::string joined;
  for (const auto& c : event_cases()) {
    full.events.push_back(c.event);
    if (!joined.empty()) joined += ',';
    joined += c.event.serialize();
  }
  const std::string body = full.serialize();
  EXPECT_EQ(body, R"({"incarnation":"inc","available_slots":0,"active_attempts":[{"attempt_id":"a","fence_token":2},)"
                  R"({"attempt_id":"b","fence_token":18446744073709551615}],"events":[)" +
                      joined + "]}");
  HeartbeatRequest no_events = full;
  no_events.events.clear();
  // The body embeds each event's own serialize() bytes. So the full body is exactly the event-free
  // body plus the comma-joined events, since the brackets appear in both.
  EXPECT_EQ(body.size(), no_events.serialize().size() + joined.size());
}

// These are the three required numbers every response below starts with. response() appends
// `rest`, which must start with a comma.
const std::string kLists = R"("lease_expires_at_ms":1,"acknowledged_event_sequence":2,"expected_event_sequence":3)";

std::string response(const std::string& rest) { return "{" + kLists + rest + "}"; }

// Only `assignments` among the lists is required. The other three default to [] and are always
// written. Unknown keys are ignored at every level. In the array form, four positions suffice and
// three are refused; the message names all seven.
TEST(AgentHeartbeatResponse, ListsAndRequiredFields) {
  const std::string minimal =
      "ok: " + response(R"(,"assignments":[],"function_call_results":[],"request_state_results":[],"rejected_events":[])");
  const Row rows[] = {
      {response(R"(,"assignments":[])"), minimal},
      {response(R"(,"assignments":[],"x":{"y":1},"rejected_events":[{"sequence":4,"reason":"stale","z":[]}])"),
       "ok: " + response(R"(,"assignments":[],"function_call_results":[],"request_state_results":[],)"
                         R"("rejected_events":[{"sequence":4,"reason":"stale"}])")},
      {response(""), "missing field `assignments` at line 1 column 85"},
      {response(R"(,"assignments":[],"rejected_events":null)"),
       "invalid type: null, expected a sequence at line 1 column 124"},
      {response(R"(,"assignments":[],"rejected_events":[{"sequence":4}])"),
       "missing field `reason` at line 1 column 135"},
      {response(R"(,"assignments":[],"rejected_events":[[4,"stale"]])"),
       "ok: " + response(R"(,"assignments":[],"function_call_results":[],"request_state_results":[],)"
                         R"("rejected_events":[{"sequence":4,"reason":"stale"}])")},
      {response(R"(,"assignments":{})"), "invalid type: map, expected a sequence at line 1 column 99"},
      {response(R"(,"assignments":[{"attempt_id":"a"}])"), "missing field `fence_token` at line 1 column 118"},
      {R"({"acknowledged_event_sequence":2,"expected_event_sequence":3})",
       "missing field `lease_expires_at_ms` at line 1 column 61"},
      {"[1,2,3,[]]", minimal},
      {"[1,2,3]", "invalid length 3, expected struct AgentHeartbeatResponse with 7 elements at line 1 column 7"},
      {"true", "invalid type: boolean `true`, expected struct AgentHeartbeatResponse at line 1 column 4"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome<AgentHeartbeatResponse>(row.input), row.expected) << row.input;
}

// The own keys and the payload keys share one flat object. A success writes every payload field,
// even at its defaults (null blob and read, empty texts, application/octet-stream). An outcome
// given by position must be 0, 1 or 2, and 2 is timed_out, which drops its reason. Unlike the
// other records, the array form is refused outright.
TEST(AgentFunctionCallResult, MergedPayload) {
  const std::string own = R"("watcher_id":"w","attempt_id":"a","fence_token":1)";
  auto obj = [&](const std::string& rest) { return "{" + own + rest + "}"; };
  const Row rows[] = {
      {obj(R"(,"outcome":"success")"),
       "ok: " + obj(R"(,"outcome":"success","output_base64":"","blob":null,"read":null,"metadata_base64":"",)"
                    R"("content_type":"application/octet-stream")")},
      {R"({"outcome":"success","output_base64":"aGk=","blob":{"uri":"u","size_bytes":2,"sha256":"h"},)"
      R"("read":{"url":"r","method":"GET","expires_at_ms":5},"content_type":"text/plain","x":1,)" +
           own + "}",
       "ok: " + obj(R"(,"outcome":"success","output_base64":"aGk=","blob":{"uri":"u","size_bytes":2,"sha256":"h"},)"
                    R"("read":{"url":"r","method":"GET","expires_at_ms":5},"metadata_base64":"","content_type":"text/plain")")},
      {obj(R"(,"outcome":2,"reason":"x")"), "ok: " + obj(R"(,"outcome":"timed_out")")},
      {obj(R"(,"outcome":"failure","reason":{"cancelled":{}})"), "ok: " + obj(R"(,"outcome":"failure","reason":"cancelled")")},
      {obj(R"(,"outcome":"failure")"), "missing field `reason` at line 1 column 71"},
      {obj(R"(,"outcome":"lost")"),
       "unknown variant `lost`, expected one of `success`, `failure`, `timed_out` at line 1 column 68"},
      {obj(R"(,"outcome":3)"), "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 63"},
      {obj(R"(,"outcome":"timed_out","outcome":"timed_out")"), "duplicate field `outcome` at line 1 column 95"},
      {R"({"fence_token":1,"attempt_id":"a"})", "missing field `watcher_id` at line 1 column 34"},
      {R"({"watcher_id":"w","outcome":"timed_out"})", "missing field `attempt_id` at line 1 column 40"},
      {R"(["w","a",1,"timed_out"])",
       "invalid type: sequence, expected struct AgentFunctionCallResult at line 1 column 1"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome<AgentFunctionCallResult>(row.input), row.expected) << row.input;
}

// A get result always writes value_base64, as null when absent. A set drops any value and unknown
// keys. A result given by position takes 1 as set. value_base64 must be a string when present.
TEST(AgentRequestStateResult, MergedPayload) {
  const std::string own = R"("operation_id":"o","attempt_id":"a","fence_token":1)";
  auto obj = [&](const std::string& rest) { return "{" + own + rest + "}"; };
  const Row rows[] = {
      {obj(R"(,"result":"get")"), "ok: " + obj(R"(,"result":"get","value_base64":null)")},
      {obj(R"(,"result":"get","value_base64":null)"), "ok: " + obj(R"(,"result":"get","value_base64":null)")},
      {obj(R"(,"value_base64":"dg==","result":"get")"), "ok: " + obj(R"(,"result":"get","value_base64":"dg==")")},
      {obj(R"(,"result":"set","value_base64":"dg==","x":1)"), "ok: " + obj(R"(,"result":"set")")},
      {obj(R"(,"result":1)"), "ok: " + obj(R"(,"result":"set")")},
      {obj(R"(,"result":"get","value_base64":5)"), "invalid type: integer `5`, expected a string at line 1 column 85"},
      {obj(""), "missing field `result` at line 1 column 53"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome<AgentRequestStateResult>(row.input), row.expected) << row.input;
}

// This reads a whole response. The assignment's unknown "z" is ignored, and its `inputs":[{}]`
// becomes one default AgentInput. The call result and request-state result land in their payload
// variants.
TEST(AgentHeartbeatResponse, ReadsResultsAndAssignments) {
  const std::string text = response(
      R"(,"assignments":[{"attempt_id":"a","fence_token":1,"function_run_id":"r","request_id":"q",)"
      R"("namespace":"n","application":"app","application_version":"v1","function":"f","timeout_ms":1,)"
      R"("initialization_timeout_ms":2,"inputs":[{}],"call_metadata_base64":"","application_code_sha256":"h","z":1}],)"
      R"("function_call_results":[{"watcher_id":"w","attempt_id":"a","fence_token":1,"outcome":"failure","reason":"cancelled"}],)"
      R"("request_state_results":[{"operation_id":"o","attempt_id":"a","fence_token":1,"result":"get","value_base64":"dg=="}])");
  auto r = AgentHeartbeatResponse::deserialize(text);
  // The ASSERT stops the test before `r` is dereferenced on failure, and prints the error text.
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->expected_event_sequence, 3u);
  ASSERT_EQ(r->assignments.size(), 1u);
  EXPECT_EQ(r->assignments[0].inputs, std::vector<AgentInput>(1));
  ASSERT_EQ(r->function_call_results.size(), 1u);
  EXPECT_EQ(r->function_call_results[0].payload,
            AgentFunctionCallResultPayload(CallResultFailure{FailureReason::cancelled}));
  ASSERT_EQ(r->request_state_results.size(), 1u);
  // The get value is kept as the text "dg==", not decoded.
  EXPECT_EQ(std::get<StateResultGet>(r->request_state_results[0].payload).value_base64, "dg==");
  // rejected_events was absent from the text, so it defaults to an empty list.
  EXPECT_TRUE(r->rejected_events.empty());
}

}  // namespace
}  // namespace corvinthal::function_agent::testing
