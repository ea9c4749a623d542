#pragma once
// What the agent tells the Function Service in a heartbeat: its active
// attempts and the oldest events of its outbox. An event is written as the
// same bytes alone as inside the heartbeat's "events" list, so the agent
// can size a body from its parts. Every field is written, absent optional
// values as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "function_agent/records/call_graph.hpp"
#include "function_agent/records/json_io.hpp"

namespace corvinthal::function_agent {

// --- the value of a successful attempt (tag "type") ----------------------------------

// The output carried inline.
struct ResultInlineValue {
  std::string output_base64;
  std::string metadata_base64;
  std::string content_type;

  bool operator==(const ResultInlineValue&) const = default;
  static const json::RecordInfo& json_record();
};

// The output stored through an output write, named by its write id.
struct ResultUploadedValue {
  std::string write_id;
  std::string metadata_base64;
  std::string content_type;

  bool operator==(const ResultUploadedValue&) const = default;
  static const json::RecordInfo& json_record();
};

// The output of a call graph.
struct ResultCallGraph {
  GraphUpdates updates;

  bool operator==(const ResultCallGraph&) const = default;
  static const json::RecordInfo& json_record();
};

// value, uploaded_value, call_graph.
struct AgentResultValue : std::variant<ResultInlineValue, ResultUploadedValue, ResultCallGraph> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

// --- the final outcome of an attempt (tag "outcome") -----------------------------------

struct AttemptSuccess {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  AgentResultValue result;

  bool operator==(const AttemptSuccess&) const = default;
  static const json::RecordInfo& json_record();
};

struct AttemptFailure {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  FailureReason reason = FailureReason::internal_error;
  std::optional<std::string> message;

  bool operator==(const AttemptFailure&) const = default;
  static const json::RecordInfo& json_record();
};

// success, failure.
struct AgentAttemptResult : std::variant<AttemptSuccess, AttemptFailure> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

// --- outbox events (tag "type", after "sequence") ----------------------------------------

struct EventProgress {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::string message;

  bool operator==(const EventProgress&) const = default;
  static const json::RecordInfo& json_record();
};

struct EventResult {
  AgentAttemptResult result;

  bool operator==(const EventResult&) const = default;
  static const json::RecordInfo& json_record();
};

// Child calls started, and a watch on an output.
struct EventFunctionCall {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::uint64_t history_sequence = 0;
  std::string watcher_id;
  GraphUpdates updates;
  std::optional<std::uint64_t> timeout_ms;

  bool operator==(const EventFunctionCall&) const = default;
  static const json::RecordInfo& json_record();
};

struct EventFunctionCallResultAck {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::string watcher_id;

  bool operator==(const EventFunctionCallResultAck&) const = default;
  static const json::RecordInfo& json_record();
};

// The operation is merged into the event's object ("operation", "key", ...).
struct EventRequestState {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::uint64_t history_sequence = 0;
  std::string operation_id;
  RequestStateOperation operation;

  bool operator==(const EventRequestState&) const = default;
  static const json::RecordInfo& json_record();
};

struct EventRequestStateResultAck {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::string operation_id;

  bool operator==(const EventRequestStateResultAck&) const = default;
  static const json::RecordInfo& json_record();
};

// progress, result, function_call, function_call_result_ack, request_state,
// request_state_result_ack.
struct AgentEventKind
    : std::variant<EventProgress, EventResult, EventFunctionCall, EventFunctionCallResultAck,
                   EventRequestState, EventRequestStateResultAck> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

struct AgentEvent {
  std::uint64_t sequence = 0;  // given when the event was queued
  AgentEventKind kind;

  // What the outbox compares events by.
  const std::string& attempt_id() const noexcept;
  std::uint64_t fence_token() const noexcept;
  const std::string* watcher_id() const noexcept;    // function_call and its ack
  const std::string* operation_id() const noexcept;  // request_state and its ack

  std::string serialize() const;
  bool operator==(const AgentEvent&) const = default;
  static const json::RecordInfo& json_record();
};

// --- the heartbeat body --------------------------------------------------------------------

struct AgentActiveAttempt {
  std::string attempt_id;
  std::uint64_t fence_token = 0;

  bool operator==(const AgentActiveAttempt&) const = default;
  static const json::RecordInfo& json_record();
};

struct HeartbeatRequest {
  std::string incarnation;
  std::uint32_t available_slots = 0;
  std::vector<AgentActiveAttempt> active_attempts;
  std::vector<AgentEvent> events;  // oldest first

  std::string serialize() const;
  bool operator==(const HeartbeatRequest&) const = default;
  static const json::RecordInfo& json_record();
};

}  // namespace corvinthal::function_agent
