/*
 * Builds the JSON record tables for the heartbeat response and the records nested in it, and reads
 * a whole response text through from_json. The two payload unions are flattened into their result
 * records. Their tag ("outcome" or "result") and the variant's fields therefore sit in the same
 * object as the ids and fence_token, not under a key of their own. Each table is built once into a
 * function-local static, and the primer at the end builds them while the module loads rather than
 * on some thread at fork time.
 */
#include "function_agent/records/heartbeat_response.hpp"

namespace corvinthal::function_agent {

const json::RecordInfo& AgentEventRejection::json_record() {
  static const json::RecordInfo& info = json::record<AgentEventRejection>("struct AgentEventRejection")
                                           .field<&AgentEventRejection::sequence>("sequence")
                                           .field<&AgentEventRejection::reason>("reason")
                                           .build();
  return info;
}

const json::RecordInfo& CallResultSuccess::json_record() {
  using R = CallResultSuccess;
  // Every Success field is marked defaulted. A content_type left unsaid takes the member's
  // initializer, default_content_type, and the optional blob and read plan stay empty when absent.
  static const json::RecordInfo& info =
      json::record<R>("struct variant AgentFunctionCallResultPayload::Success")
          .field<&R::output_base64>("output_base64").defaulted()
          .field<&R::blob>("blob").defaulted()
          .field<&R::read>("read").defaulted()
          .field<&R::metadata_base64>("metadata_base64").defaulted()
          .field<&R::content_type>("content_type").defaulted()
          .build();
  return info;
}

const json::RecordInfo& CallResultFailure::json_record() {
  // Unlike Success, the failure's reason is not marked defaulted.
  static const json::RecordInfo& info =
      json::record<CallResultFailure>("struct variant AgentFunctionCallResultPayload::Failure")
          .field<&CallResultFailure::reason>("reason")
          .build();
  return info;
}

const json::UnionInfo& AgentFunctionCallResultPayload::json_union() {
  // The tag key is "outcome". timed_out is registered with unit, so CallResultTimedOut has no
  // fields and the tag alone selects it.
  static const json::UnionInfo& info =
      json::tagged_union<AgentFunctionCallResultPayload>("AgentFunctionCallResultPayload", "outcome")
          .variant<CallResultSuccess>("success")
          .variant<CallResultFailure>("failure")
          .unit<CallResultTimedOut>("timed_out")
          .build();
  return info;
}

const json::RecordInfo& AgentFunctionCallResult::json_record() {
  using R = AgentFunctionCallResult;
  // flatten merges the payload into this object. A failed child call therefore arrives as one
  // object carrying watcher_id, attempt_id, fence_token, "outcome" and reason side by side.
  static const json::RecordInfo& info = json::record<R>("struct AgentFunctionCallResult")
                                           .field<&R::watcher_id>("watcher_id")
                                           .field<&R::attempt_id>("attempt_id")
                                           .field<&R::fence_token>("fence_token")
                                           .flatten<&R::payload>()
                                           .build();
  return info;
}

const json::RecordInfo& StateResultGet::json_record() {
  // value_base64 is a std::optional, so "no value stored" and an empty stored string stay two
  // different results.
  static const json::RecordInfo& info =
      json::record<StateResultGet>("struct variant AgentRequestStateResultPayload::Get")
          .field<&StateResultGet::value_base64>("value_base64").defaulted()
          .build();
  return info;
}

const json::UnionInfo& AgentRequestStateResultPayload::json_union() {
  // The tag key is "result". get carries value_base64, and set is a unit variant with nothing but
  // the tag.
  static const json::UnionInfo& info =
      json::tagged_union<AgentRequestStateResultPayload>("AgentRequestStateResultPayload", "result")
          .variant<StateResultGet>("get")
          .unit<StateResultSet>("set")
          .build();
  return info;
}

const json::RecordInfo& AgentRequestStateResult::json_record() {
  using R = AgentRequestStateResult;
  // Laid out like AgentFunctionCallResult: operation_id, attempt_id and fence_token, then the
  // flattened payload, so "result" sits beside them in one object.
  static const json::RecordInfo& info = json::record<R>("struct AgentRequestStateResult")
                                           .field<&R::operation_id>("operation_id")
                                           .field<&R::attempt_id>("attempt_id")
                                           .field<&R::fence_token>("fence_token")
                                           .flatten<&R::payload>()
                                           .build();
  return info;
}

const json::RecordInfo& AgentHeartbeatResponse::json_record() {
  using R = AgentHeartbeatResponse;
  // Only the three trailing result lists are marked defaulted. The lease, both event sequence
  // numbers and assignments are listed without that mark.
  static const json::RecordInfo& info =
      json::record<R>("struct AgentHeartbeatResponse")
          .field<&R::lease_expires_at_ms>("lease_expires_at_ms")
          .field<&R::acknowledged_event_sequence>("acknowledged_event_sequence")
          .field<&R::expected_event_sequence>("expected_event_sequence")
          .field<&R::assignments>("assignments")
          .field<&R::function_call_results>("function_call_results").defaulted()
          .field<&R::request_state_results>("request_state_results").defaulted()
          .field<&R::rejected_events>("rejected_events").defaulted()
          .build();
  return info;
}

// Goes through from_json, so kAgentReadRules apply, white space around the one JSON value is
// allowed, and a failed read returns only the JsonError with nothing of the response.
Result<AgentHeartbeatResponse, JsonError> AgentHeartbeatResponse::deserialize(std::string_view text) {
  return from_json<AgentHeartbeatResponse>(text);
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)AgentEventRejection::json_record();
  (void)CallResultSuccess::json_record();
  (void)CallResultFailure::json_record();
  (void)AgentFunctionCallResult::json_record();
  (void)StateResultGet::json_record();
  (void)AgentRequestStateResult::json_record();
  (void)AgentHeartbeatResponse::json_record();
});

}  // namespace corvinthal::function_agent
