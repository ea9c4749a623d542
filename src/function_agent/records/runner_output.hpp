#pragma once
// The messages the Python function runtime submits to the agent core, read
// strictly: every record with fields refuses keys it does not define. The
// base64 texts are carried as they came; the agent core decodes and checks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "function_agent/records/call_graph.hpp"
#include "function_agent/records/json_io.hpp"

namespace corvinthal::function_agent {

// --- arguments of a new call (tag "source") ------------------------------------------

struct SdkRunOutputArgument {
  std::string function_call_id;

  bool operator==(const SdkRunOutputArgument&) const = default;
  static const json::RecordInfo& json_record();
};

// Unlike the service's records, no default content type.
struct SdkDataArgument {
  std::string data_base64;
  std::string metadata_base64;
  std::string content_type;

  bool operator==(const SdkDataArgument&) const = default;
  static const json::RecordInfo& json_record();
};

// function_run_output, data.
struct SdkFunctionArgument : std::variant<SdkRunOutputArgument, SdkDataArgument> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

struct SdkFunctionCall {
  std::string function_call_id;  // chosen by the runtime
  std::string function_name;
  std::vector<SdkFunctionArgument> inputs;
  std::string call_metadata_base64;

  bool operator==(const SdkFunctionCall&) const = default;
  static const json::RecordInfo& json_record();
};

// --- the result of a successful attempt (tag "type") -----------------------------------

struct SdkValueResult {
  std::string output_base64;
  std::string metadata_base64;
  std::string content_type;

  bool operator==(const SdkValueResult&) const = default;
  static const json::RecordInfo& json_record();
};

// A tail call: the output of the named call is the attempt's output.
struct SdkCallGraphResult {
  std::string output_function_call_id;

  bool operator==(const SdkCallGraphResult&) const = default;
  static const json::RecordInfo& json_record();
};

// value, call_graph.
struct SdkSuccessResult : std::variant<SdkValueResult, SdkCallGraphResult> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

// --- the messages (tag "type") ---------------------------------------------------------

struct SdkInitialized {
  bool operator==(const SdkInitialized&) const = default;
};

struct SdkSuspend {
  std::string attempt_id;

  bool operator==(const SdkSuspend&) const = default;
  static const json::RecordInfo& json_record();
};

struct SdkResume {
  std::string attempt_id;

  bool operator==(const SdkResume&) const = default;
  static const json::RecordInfo& json_record();
};

struct SdkProgress {
  std::string attempt_id;
  std::string message;

  bool operator==(const SdkProgress&) const = default;
  static const json::RecordInfo& json_record();
};

struct SdkCallBatch {
  std::string attempt_id;
  std::vector<SdkFunctionCall> calls;  // may be empty here; the agent core refuses that

  bool operator==(const SdkCallBatch&) const = default;
  static const json::RecordInfo& json_record();
};

struct SdkWatch {
  std::string attempt_id;
  std::string function_call_id;
  std::optional<std::uint64_t> timeout_ms;

  bool operator==(const SdkWatch&) const = default;
  static const json::RecordInfo& json_record();
};

struct SdkRequestState {
  std::string attempt_id;
  std::string operation_id;
  RequestStateOperation operation;

  bool operator==(const SdkRequestState&) const = default;
  static const json::RecordInfo& json_record();
};

struct SdkSuccess {
  std::string attempt_id;
  SdkSuccessResult result;

  bool operator==(const SdkSuccess&) const = default;
  static const json::RecordInfo& json_record();
};

struct SdkFailure {
  std::string attempt_id;
  FailureReason reason = FailureReason::internal_error;
  std::optional<std::string> message;

  bool operator==(const SdkFailure&) const = default;
  static const json::RecordInfo& json_record();
};

// initialized, suspend, resume, progress, call_batch, watch, request_state,
// success, failure.
struct SdkOutput : std::variant<SdkInitialized, SdkSuspend, SdkResume, SdkProgress, SdkCallBatch,
                                SdkWatch, SdkRequestState, SdkSuccess, SdkFailure> {
  using variant::variant;

  // One message from the whole text of `output_json`.
  static Result<SdkOutput, JsonError> deserialize(std::string_view text);
  static const json::UnionInfo& json_union();
};

}  // namespace corvinthal::function_agent
