#pragma once
// What crosses the queues around the runner driver:
//
//   agent  --EmbeddedAgentInput-->  runner driver  --SdkInput-->   Python
//   agent  <--RuntimeMessage------  runner driver  <--SdkOutput--  Python
//
// SdkInput is written as JSON for `next_input`; the other three stay in
// memory. The runner protocol turns agent inputs into SdkInput and runner
// outputs into RuntimeCommand values, which travel to the agent inside
// RuntimeMessage.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "function_agent/records/records.hpp"

namespace corvinthal::function_agent {

// --- agent -> runner driver ------------------------------------------------------

struct AgentCancel {
  std::string attempt_id;
};
struct AgentShutdown {};

// Assignment (boxed: the largest by far), FunctionCallResult,
// RequestStateResult, Cancel, Shutdown.
using EmbeddedAgentInput = std::variant<std::unique_ptr<AgentAssignment>, AgentFunctionCallResult,
                                        AgentRequestStateResult, AgentCancel, AgentShutdown>;

// --- runner driver -> Python ------------------------------------------------------

struct SdkInputAssignment {
  AgentAssignment assignment;

  static const json::RecordInfo& json_record();
};

// A child call's value: inline, or stored with the plan to read it.
struct SdkCallValue {
  std::string output_base64;  // left out when empty
  std::optional<BlobReference> blob;
  std::optional<AgentReadPlan> read;
  std::string metadata_base64;
  std::string content_type;

  static const json::RecordInfo& json_record();
};
struct SdkCallFailure {
  FailureReason reason = FailureReason::internal_error;

  static const json::RecordInfo& json_record();
};
struct SdkCallTimedOut {};

// Tag "outcome", merged into the call result: success, failure, timed_out.
struct SdkCallOutcome : std::variant<SdkCallValue, SdkCallFailure, SdkCallTimedOut> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

// The result of a call the runtime watched, named by the call's id (the
// runtime knows nothing of watchers).
struct SdkInputCallResult {
  std::string attempt_id;
  std::string function_call_id;
  SdkCallOutcome outcome;

  static const json::RecordInfo& json_record();
};

struct SdkStateGot {
  std::optional<std::string> value_base64;  // left out when nothing is stored

  static const json::RecordInfo& json_record();
};
struct SdkStateWasSet {};

// Tag "result", merged: get, set.
struct SdkStateOutcome : std::variant<SdkStateGot, SdkStateWasSet> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

struct SdkStateResult {
  std::string operation_id;
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  SdkStateOutcome outcome;

  static const json::RecordInfo& json_record();
};

struct SdkInputRequestStateResult {
  SdkStateResult result;

  static const json::RecordInfo& json_record();
};

struct SdkInputCancel {
  std::string attempt_id;

  static const json::RecordInfo& json_record();
};
struct SdkInputShutdown {};

// Tag "type": assignment, call_result, request_state_result, cancel,
// shutdown.
struct SdkInput : std::variant<SdkInputAssignment, SdkInputCallResult, SdkInputRequestStateResult,
                               SdkInputCancel, SdkInputShutdown> {
  using variant::variant;
  static const json::UnionInfo& json_union();

  // Appends the compact JSON object. An assignment may carry secret values:
  // no buffer that held them on the way is let go unwiped, and `out` is the
  // caller's to wipe once used.
  static void write(const SdkInput& input, std::string& out);
};

SdkCallOutcome to_sdk_outcome(AgentFunctionCallResultPayload payload);
SdkStateResult to_sdk_state_result(AgentRequestStateResult result);

// --- runner protocol -> agent -----------------------------------------------------

struct CommandInitialized {};
struct CommandSuspend {
  std::string attempt_id;
};
struct CommandResume {
  std::string attempt_id;
};
struct CommandProgress {
  std::string attempt_id;
  std::string message;
};
struct CommandFunctionCall {
  std::string attempt_id;
  std::string watcher_id;
  GraphUpdates updates;
  std::optional<std::uint64_t> timeout_ms;
  std::uint64_t history_sequence = 0;
};
struct CommandRequestState {
  std::string attempt_id;
  std::string operation_id;
  RequestStateOperation operation;  // the value still base64 text
  std::uint64_t history_sequence = 0;
};
// The result is a value or a call graph; an uploaded value is the agent's
// own and never comes from the runtime.
struct CommandSuccess {
  std::string attempt_id;
  AgentResultValue result;
};
struct CommandFailure {
  std::string attempt_id;
  FailureReason reason = FailureReason::internal_error;
  std::optional<std::string> message;
};

using RuntimeCommand = std::variant<CommandInitialized, CommandSuspend, CommandResume, CommandProgress,
                                    CommandFunctionCall, CommandRequestState, CommandSuccess, CommandFailure>;

// --- to the agent's main loop -------------------------------------------------------

struct RunnerCommand {
  RuntimeCommand command;
};
// The runner driver ended on an error; the text is the error's whole chain.
struct RunnerStopped {
  std::string reason;
};

// Why an assignment could not be made ready for the runtime.
struct PreparationFailure {
  std::string message;
  FailureReason reason = FailureReason::internal_error;
};

// A preparation task's outcome: the assignment with its secrets resolved
// and its code and inputs downloaded, or why not.
struct AssignmentPrepared {
  std::string attempt_id;
  std::uint64_t fence_token = 0;
  std::variant<AgentAssignment, PreparationFailure> outcome;
};

// A result fetch's outcome: the result with its blob read into it, or the
// error text (the service delivers the result again).
struct FunctionCallResultFetched {
  std::string attempt_id;
  std::string watcher_id;
  std::variant<AgentFunctionCallResult, std::string> outcome;
};

// What an output upload stored in place of the value, or its error text.
struct UploadedValue {
  std::string write_id;
  std::string metadata_base64;
  std::string content_type;
};
struct OutputPersisted {
  std::string attempt_id;
  std::variant<UploadedValue, std::string> outcome;
};

// What the agent's main loop receives: from the runner driver, and from the
// agent's own I/O tasks (preparations, result fetches, output uploads).
using RuntimeMessage =
    std::variant<RunnerCommand, RunnerStopped, AssignmentPrepared, FunctionCallResultFetched, OutputPersisted>;

}  // namespace corvinthal::function_agent
