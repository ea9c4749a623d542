#pragma once
// The Function Service's answer to a heartbeat: the lease, which events it
// took or refused, new assignments, and the results of child calls and of
// request-state operations that attempts wait for. Keys the records do not
// define are skipped everywhere in it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "function_agent/records/assignment.hpp"
#include "function_agent/records/call_graph.hpp"
#include "function_agent/records/json_io.hpp"
#include "function_agent/records/value_transfer.hpp"

namespace corvinthal::function_agent {

struct AgentEventRejection {
  std::uint64_t sequence = 0;
  std::string reason;

  bool operator==(const AgentEventRejection&) const = default;
  static const json::RecordInfo& json_record();
};

// A child call's value: inline (output_base64) or stored (blob with its read
// plan); the record does not check which.
struct CallResultSuccess {
  std::string output_base64;
  std::optional<BlobReference> blob;
  std::optional<AgentReadPlan> read;
  std::string metadata_base64;
  std::string content_type = std::string(default_content_type);

  bool operator==(const CallResultSuccess&) const = default;
  static const json::RecordInfo& json_record();
};

struct CallResultFailure {
  FailureReason reason = FailureReason::internal_error;

  bool operator==(const CallResultFailure&) const = default;
  static const json::RecordInfo& json_record();
};

struct CallResultTimedOut {
  bool operator==(const CallResultTimedOut&) const = default;
};

// Tag "outcome", merged into the result's object: success, failure, timed_out.
struct AgentFunctionCallResultPayload
    : std::variant<CallResultSuccess, CallResultFailure, CallResultTimedOut> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

struct AgentFunctionCallResult {
  std::string watcher_id;
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  AgentFunctionCallResultPayload payload;

  bool operator==(const AgentFunctionCallResult&) const = default;
  static const json::RecordInfo& json_record();
};

struct StateResultGet {
  std::optional<std::string> value_base64;  // none: nothing stored under the key

  bool operator==(const StateResultGet&) const = default;
  static const json::RecordInfo& json_record();
};

struct StateResultSet {
  bool operator==(const StateResultSet&) const = default;
};

// Tag "result", merged into the result's object: get, set.
struct AgentRequestStateResultPayload : std::variant<StateResultGet, StateResultSet> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

struct AgentRequestStateResult {
  std::string operation_id;
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  AgentRequestStateResultPayload payload;

  bool operator==(const AgentRequestStateResult&) const = default;
  static const json::RecordInfo& json_record();
};

struct AgentHeartbeatResponse {
  std::uint64_t lease_expires_at_ms = 0;
  std::uint64_t acknowledged_event_sequence = 0;
  std::uint64_t expected_event_sequence = 0;
  std::vector<AgentAssignment> assignments;
  std::vector<AgentFunctionCallResult> function_call_results;
  std::vector<AgentRequestStateResult> request_state_results;
  std::vector<AgentEventRejection> rejected_events;

  static Result<AgentHeartbeatResponse, JsonError> deserialize(std::string_view text);
  bool operator==(const AgentHeartbeatResponse&) const = default;
  static const json::RecordInfo& json_record();
};

}  // namespace corvinthal::function_agent
