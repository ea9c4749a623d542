#pragma once
// What a running function adds to its call graph (calls and reductions with
// their arguments), how a call ended, and the operations on the request
// state with their results. Compared field by field (the replay check
// relies on it) and rendered for diagnostics from their tables
// (json::debug_text).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "function_agent/records/json_io.hpp"
#include "function_agent/records/value_transfer.hpp"

namespace corvinthal::function_agent {

using json::Bytes;

// Why a call or an attempt failed. Read from its wire name, or from an
// object whose only key is the name and whose value is null or {}.
enum class FailureReason {
  internal_error,
  function_error,
  function_timeout,
  request_error,
  cancelled,
  out_of_memory,
  agent_lost,
  runtime_lost,
  sandbox_lost,
  credential_rejected,
  credential_unavailable,
  replay_event_history_mismatch,
};
const json::UnionInfo& json_enum(FailureReason);

// --- arguments --------------------------------------------------------------------

// The output of another call.
struct RunOutputArgument {
  std::string function_call_id;

  bool operator==(const RunOutputArgument&) const = default;
  static const json::RecordInfo& json_record();
};

struct DataArgument {
  Bytes data;
  Bytes metadata;                                              // written when not empty
  std::string content_type = std::string(default_content_type);  // written when other

  bool operator==(const DataArgument&) const = default;
  static const json::RecordInfo& json_record();
};

// Tag "source": function_run_output, data.
struct FunctionArgument : std::variant<RunOutputArgument, DataArgument> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

// --- the call graph -----------------------------------------------------------------

struct FunctionCall {
  std::string function_call_id;
  std::vector<FunctionArgument> inputs;
  std::string function_name;
  Bytes call_metadata;
  std::optional<std::string> parent_function_call_id;  // written as null when none

  bool operator==(const FunctionCall&) const = default;
  static const json::RecordInfo& json_record();
};

struct ReduceOperation {
  std::string function_call_id;
  std::vector<FunctionArgument> collection;
  std::string function_name;
  Bytes call_metadata;

  bool operator==(const ReduceOperation&) const = default;
  static const json::RecordInfo& json_record();
};

// The bodies sit under their own keys ("call", "operation"), beside the tag.
struct ComputeFunctionCall {
  FunctionCall call;

  bool operator==(const ComputeFunctionCall&) const = default;
  static const json::RecordInfo& json_record();
};

struct ComputeReduce {
  ReduceOperation operation;

  bool operator==(const ComputeReduce&) const = default;
  static const json::RecordInfo& json_record();
};

// Tag "type": function_call, reduce.
struct ComputeOperation : std::variant<ComputeFunctionCall, ComputeReduce> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

struct GraphUpdates {
  std::vector<ComputeOperation> operations;
  std::string output_function_call_id;

  bool operator==(const GraphUpdates&) const = default;
  static const json::RecordInfo& json_record();
};

// --- call results -------------------------------------------------------------------

struct CallSuccess {
  Bytes output;
  std::optional<BlobReference> blob;                           // written when present
  Bytes metadata;                                              // written when not empty
  std::string content_type = std::string(default_content_type);  // written when other

  bool operator==(const CallSuccess&) const = default;
  static const json::RecordInfo& json_record();
};

struct CallFailure {
  FailureReason reason = FailureReason::internal_error;

  bool operator==(const CallFailure&) const = default;
  static const json::RecordInfo& json_record();
};

struct CallTimedOut {
  bool operator==(const CallTimedOut&) const = default;
};

// Tag "outcome": success, failure, timed_out.
struct FunctionCallResult : std::variant<CallSuccess, CallFailure, CallTimedOut> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

// --- request state --------------------------------------------------------------------

struct StateGet {
  std::string key;

  bool operator==(const StateGet&) const = default;
  static const json::RecordInfo& json_record();
};

struct StateSet {
  std::string key;
  std::string value_base64;  // carried as it came, never decoded here

  bool operator==(const StateSet&) const = default;
  static const json::RecordInfo& json_record();
};

// Tag "operation": get, set. Refuses keys it does not define.
struct RequestStateOperation : std::variant<StateGet, StateSet> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

struct StateGetResult {
  std::optional<Bytes> value;  // none: nothing stored; written as null

  bool operator==(const StateGetResult&) const = default;
  static const json::RecordInfo& json_record();
};

struct StateSetResult {
  bool operator==(const StateSetResult&) const = default;
};

// Tag "type": get, set.
struct RequestStateOperationResult : std::variant<StateGetResult, StateSetResult> {
  using variant::variant;
  static const json::UnionInfo& json_union();
};

}  // namespace corvinthal::function_agent
