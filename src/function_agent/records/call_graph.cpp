/*
 * Builds the JSON tables for the call-graph, call-result and request-state types: one record table
 * per struct, one tagged-union table per variant and one enumeration for FailureReason. Each union
 * names the key that holds its tag and the wire name of each alternative, and it reads or writes
 * the chosen alternative through that alternative's record table. Each table is built once into a
 * function-local static. CallTimedOut and StateSetResult are unit alternatives with no record
 * table, so they have no fields beside their tag. The primer at the end builds the record tables
 * when the module loads.
 */
#include "function_agent/records/call_graph.hpp"

namespace corvinthal::function_agent {

// The names are listed in the same order as the enumerators are declared, twelve of each, so a new
// enumerator needs its name at the same place in the list.
const json::UnionInfo& json_enum(FailureReason) {
  static const json::UnionInfo& info = json::enumeration<FailureReason>(
      "FailureReason",
      {"internal_error", "function_error", "function_timeout", "request_error", "cancelled",
       "out_of_memory", "agent_lost", "runtime_lost", "sandbox_lost", "credential_rejected",
       "credential_unavailable", "replay_event_history_mismatch"});
  return info;
}

const json::RecordInfo& RunOutputArgument::json_record() {
  static const json::RecordInfo& info =
      json::record<RunOutputArgument>("struct variant FunctionArgument::FunctionRunOutput")
          .field<&RunOutputArgument::function_call_id>("function_call_id")
          .build();
  return info;
}

// Only data is required. When metadata is empty and content_type is still the default, the writer
// puts just "data" beside the "source" tag, and the reader fills in both missing values.
const json::RecordInfo& DataArgument::json_record() {
  static const json::RecordInfo& info =
      json::record<DataArgument>("struct variant FunctionArgument::Data")
          .field<&DataArgument::data>("data")
          .field<&DataArgument::metadata>("metadata").defaulted().skip_if_empty()
          .field<&DataArgument::content_type>("content_type").defaulted().skip_if_default()
          .build();
  return info;
}

// A call's input either points at another call's output by id or carries its bytes inline, and the
// "source" tag picks which table reads the rest of the object.
const json::UnionInfo& FunctionArgument::json_union() {
  static const json::UnionInfo& info =
      json::tagged_union<FunctionArgument>("FunctionArgument", "source")
          .variant<RunOutputArgument>("function_run_output")
          .variant<DataArgument>("data")
          .build();
  return info;
}

// call_metadata and parent_function_call_id can be absent when read but have no skip mark, so they
// are always written, with the parent as null when there is none.
const json::RecordInfo& FunctionCall::json_record() {
  static const json::RecordInfo& info =
      json::record<FunctionCall>("struct FunctionCall")
          .field<&FunctionCall::function_call_id>("function_call_id")
          .field<&FunctionCall::inputs>("inputs")
          .field<&FunctionCall::function_name>("function_name")
          .field<&FunctionCall::call_metadata>("call_metadata").defaulted()
          .field<&FunctionCall::parent_function_call_id>("parent_function_call_id").defaulted()
          .build();
  return info;
}

const json::RecordInfo& ReduceOperation::json_record() {
  static const json::RecordInfo& info =
      json::record<ReduceOperation>("struct ReduceOperation")
          .field<&ReduceOperation::function_call_id>("function_call_id")
          .field<&ReduceOperation::collection>("collection")
          .field<&ReduceOperation::function_name>("function_name")
          .field<&ReduceOperation::call_metadata>("call_metadata").defaulted()
          .build();
  return info;
}

const json::RecordInfo& ComputeFunctionCall::json_record() {
  static const json::RecordInfo& info =
      json::record<ComputeFunctionCall>("struct variant ComputeOperation::FunctionCall")
          .field<&ComputeFunctionCall::call>("call")
          .build();
  return info;
}

const json::RecordInfo& ComputeReduce::json_record() {
  static const json::RecordInfo& info =
      json::record<ComputeReduce>("struct variant ComputeOperation::Reduce")
          .field<&ComputeReduce::operation>("operation")
          .build();
  return info;
}

// A reduction is written as {"type":"reduce","operation":{...}}, with the ReduceOperation under
// its own key rather than merged with the tag.
const json::UnionInfo& ComputeOperation::json_union() {
  static const json::UnionInfo& info = json::tagged_union<ComputeOperation>("ComputeOperation", "type")
                                          .variant<ComputeFunctionCall>("function_call")
                                          .variant<ComputeReduce>("reduce")
                                          .build();
  return info;
}

const json::RecordInfo& GraphUpdates::json_record() {
  static const json::RecordInfo& info =
      json::record<GraphUpdates>("struct GraphUpdates")
          .field<&GraphUpdates::operations>("operations")
          .field<&GraphUpdates::output_function_call_id>("output_function_call_id")
          .build();
  return info;
}

// output is required and always written, even when blob is present. metadata and content_type are
// left out when they are empty or the default.
const json::RecordInfo& CallSuccess::json_record() {
  static const json::RecordInfo& info =
      json::record<CallSuccess>("struct variant FunctionCallResult::Success")
          .field<&CallSuccess::output>("output")
          .field<&CallSuccess::blob>("blob").defaulted().skip_if_none()
          .field<&CallSuccess::metadata>("metadata").defaulted().skip_if_empty()
          .field<&CallSuccess::content_type>("content_type").defaulted().skip_if_default()
          .build();
  return info;
}

// The reason is read and written through json_enum(FailureReason), so both its name form and its
// single-key object form are accepted.
const json::RecordInfo& CallFailure::json_record() {
  static const json::RecordInfo& info =
      json::record<CallFailure>("struct variant FunctionCallResult::Failure")
          .field<&CallFailure::reason>("reason")
          .build();
  return info;
}

// timed_out is a unit alternative, so a timed-out call is written as {"outcome":"timed_out"} with
// no other keys.
const json::UnionInfo& FunctionCallResult::json_union() {
  static const json::UnionInfo& info =
      json::tagged_union<FunctionCallResult>("FunctionCallResult", "outcome")
          .variant<CallSuccess>("success")
          .variant<CallFailure>("failure")
          .unit<CallTimedOut>("timed_out")
          .build();
  return info;
}

// deny_unknown_fields makes the reader refuse a get that carries any key other than key. The set
// below does the same for anything other than key and value_base64.
const json::RecordInfo& StateGet::json_record() {
  static const json::RecordInfo& info =
      json::record<StateGet>("struct variant RequestStateOperation::Get")
          .field<&StateGet::key>("key")
          .deny_unknown_fields()
          .build();
  return info;
}

const json::RecordInfo& StateSet::json_record() {
  static const json::RecordInfo& info =
      json::record<StateSet>("struct variant RequestStateOperation::Set")
          .field<&StateSet::key>("key")
          .field<&StateSet::value_base64>("value_base64")
          .deny_unknown_fields()
          .build();
  return info;
}

const json::UnionInfo& RequestStateOperation::json_union() {
  static const json::UnionInfo& info =
      json::tagged_union<RequestStateOperation>("RequestStateOperation", "operation")
          .variant<StateGet>("get")
          .variant<StateSet>("set")
          .build();
  return info;
}

// A missing key reads as no value. Because there is no skip mark, an empty result is written with
// "value" as null rather than left out.
const json::RecordInfo& StateGetResult::json_record() {
  static const json::RecordInfo& info =
      json::record<StateGetResult>("struct variant RequestStateOperationResult::Get")
          .field<&StateGetResult::value>("value").defaulted()
          .build();
  return info;
}

// The set result is a unit alternative, so it is written as {"type":"set"} with nothing else.
const json::UnionInfo& RequestStateOperationResult::json_union() {
  static const json::UnionInfo& info =
      json::tagged_union<RequestStateOperationResult>("RequestStateOperationResult", "type")
          .variant<StateGetResult>("get")
          .unit<StateSetResult>("set")
          .build();
  return info;
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)RunOutputArgument::json_record();
  (void)DataArgument::json_record();
  (void)FunctionCall::json_record();
  (void)ReduceOperation::json_record();
  (void)ComputeFunctionCall::json_record();
  (void)ComputeReduce::json_record();
  (void)GraphUpdates::json_record();
  (void)CallSuccess::json_record();
  (void)CallFailure::json_record();
  (void)StateGet::json_record();
  (void)StateSet::json_record();
  (void)StateGetResult::json_record();
});

}  // namespace corvinthal::function_agent
