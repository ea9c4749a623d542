/*
 * Builds the JSON tables for SdkOutput and everything nested in it, and reads one such text
 * through from_json. SdkOutput is tagged by "type" with nine kinds. A success nests an
 * SdkSuccessResult, also tagged by "type", under its result key, and a call batch holds
 * SdkFunctionCall records whose inputs are SdkFunctionArgument values tagged by "source". Every
 * record table here calls deny_unknown_fields, a stricter stance than the heartbeat records, whose
 * unknown keys are skipped. Each table is built once into a static, and the primer at the end
 * builds the record tables while the module loads.
 */
#include "function_agent/records/runner_output.hpp"

namespace corvinthal::function_agent {

const json::RecordInfo& SdkRunOutputArgument::json_record() {
  // A run-output argument carries nothing but function_call_id, and an extra key beside it is
  // denied.
  static const json::RecordInfo& info =
      json::record<SdkRunOutputArgument>("struct variant SdkFunctionArgument::FunctionRunOutput")
          .field<&SdkRunOutputArgument::function_call_id>("function_call_id")
          .deny_unknown_fields()
          .build();
  return info;
}

const json::RecordInfo& SdkDataArgument::json_record() {
  using R = SdkDataArgument;
  // Only metadata_base64 is defaulted here. Unlike the agent's CallResultSuccess, content_type and
  // the data itself are listed without a default.
  static const json::RecordInfo& info = json::record<R>("struct variant SdkFunctionArgument::Data")
                                           .field<&R::data_base64>("data_base64")
                                           .field<&R::metadata_base64>("metadata_base64").defaulted()
                                           .field<&R::content_type>("content_type")
                                           .deny_unknown_fields()
                                           .build();
  return info;
}

const json::UnionInfo& SdkFunctionArgument::json_union() {
  // Tag key "source": function_run_output selects SdkRunOutputArgument and data selects
  // SdkDataArgument.
  static const json::UnionInfo& info =
      json::tagged_union<SdkFunctionArgument>("SdkFunctionArgument", "source")
          .variant<SdkRunOutputArgument>("function_run_output")
          .variant<SdkDataArgument>("data")
          .build();
  return info;
}

const json::RecordInfo& SdkFunctionCall::json_record() {
  using R = SdkFunctionCall;
  // inputs is a list of tagged arguments, each checked against its own variant's table.
  // call_metadata_base64 is the only field marked defaulted.
  static const json::RecordInfo& info =
      json::record<R>("struct SdkFunctionCall")
          .field<&R::function_call_id>("function_call_id")
          .field<&R::function_name>("function_name")
          .field<&R::inputs>("inputs")
          .field<&R::call_metadata_base64>("call_metadata_base64").defaulted()
          .deny_unknown_fields()
          .build();
  return info;
}

const json::RecordInfo& SdkValueResult::json_record() {
  using R = SdkValueResult;
  // Same layout as the data argument, with output_base64 in place of data_base64: metadata
  // defaulted, content type not.
  static const json::RecordInfo& info = json::record<R>("struct variant SdkSuccessResult::Value")
                                           .field<&R::output_base64>("output_base64")
                                           .field<&R::metadata_base64>("metadata_base64").defaulted()
                                           .field<&R::content_type>("content_type")
                                           .deny_unknown_fields()
                                           .build();
  return info;
}

const json::RecordInfo& SdkCallGraphResult::json_record() {
  // A call-graph result carries no value of its own, only output_function_call_id.
  static const json::RecordInfo& info =
      json::record<SdkCallGraphResult>("struct variant SdkSuccessResult::CallGraph")
          .field<&SdkCallGraphResult::output_function_call_id>("output_function_call_id")
          .deny_unknown_fields()
          .build();
  return info;
}

const json::UnionInfo& SdkSuccessResult::json_union() {
  // Also tagged by "type". Because SdkSuccess holds it as a plain field under "result", not
  // flattened, this "type" key lives in the nested object and does not clash with SdkOutput's own.
  static const json::UnionInfo& info = json::tagged_union<SdkSuccessResult>("SdkSuccessResult", "type")
                                          .variant<SdkValueResult>("value")
                                          .variant<SdkCallGraphResult>("call_graph")
                                          .build();
  return info;
}

const json::RecordInfo& SdkSuspend::json_record() {
  // Suspend holds only attempt_id.
  static const json::RecordInfo& info = json::record<SdkSuspend>("struct variant SdkOutput::Suspend")
                                           .field<&SdkSuspend::attempt_id>("attempt_id")
                                           .deny_unknown_fields()
                                           .build();
  return info;
}

const json::RecordInfo& SdkResume::json_record() {
  // Resume has the same single attempt_id field as Suspend.
  static const json::RecordInfo& info = json::record<SdkResume>("struct variant SdkOutput::Resume")
                                           .field<&SdkResume::attempt_id>("attempt_id")
                                           .deny_unknown_fields()
                                           .build();
  return info;
}

const json::RecordInfo& SdkProgress::json_record() {
  // Progress needs both attempt_id and message; neither is defaulted.
  static const json::RecordInfo& info = json::record<SdkProgress>("struct variant SdkOutput::Progress")
                                           .field<&SdkProgress::attempt_id>("attempt_id")
                                           .field<&SdkProgress::message>("message")
                                           .deny_unknown_fields()
                                           .build();
  return info;
}

const json::RecordInfo& SdkCallBatch::json_record() {
  // calls is a list of SdkFunctionCall records. Since those deny unknown keys too, one extra key
  // in any call fails the whole output.
  static const json::RecordInfo& info = json::record<SdkCallBatch>("struct variant SdkOutput::CallBatch")
                                           .field<&SdkCallBatch::attempt_id>("attempt_id")
                                           .field<&SdkCallBatch::calls>("calls")
                                           .deny_unknown_fields()
                                           .build();
  return info;
}

const json::RecordInfo& SdkWatch::json_record() {
  // timeout_ms is the only defaulted field of a watch. attempt_id and the watched function_call_id
  // are listed without a default.
  static const json::RecordInfo& info = json::record<SdkWatch>("struct variant SdkOutput::Watch")
                                           .field<&SdkWatch::attempt_id>("attempt_id")
                                           .field<&SdkWatch::function_call_id>("function_call_id")
                                           .field<&SdkWatch::timeout_ms>("timeout_ms").defaulted()
                                           .deny_unknown_fields()
                                           .build();
  return info;
}

const json::RecordInfo& SdkRequestState::json_record() {
  using R = SdkRequestState;
  // operation_id sits next to the operation. The heartbeat's AgentRequestStateResult carries a key
  // of the same name beside its result.
  static const json::RecordInfo& info = json::record<R>("struct variant SdkOutput::RequestState")
                                           .field<&R::attempt_id>("attempt_id")
                                           .field<&R::operation_id>("operation_id")
                                           .field<&R::operation>("operation")
                                           .deny_unknown_fields()
                                           .build();
  return info;
}

const json::RecordInfo& SdkSuccess::json_record() {
  // result is held under its own key, as described for SdkSuccessResult.
  static const json::RecordInfo& info = json::record<SdkSuccess>("struct variant SdkOutput::Success")
                                           .field<&SdkSuccess::attempt_id>("attempt_id")
                                           .field<&SdkSuccess::result>("result")
                                           .deny_unknown_fields()
                                           .build();
  return info;
}

const json::RecordInfo& SdkFailure::json_record() {
  // reason is required while message is defaulted, so a failure may arrive with only attempt_id
  // and reason.
  static const json::RecordInfo& info = json::record<SdkFailure>("struct variant SdkOutput::Failure")
                                           .field<&SdkFailure::attempt_id>("attempt_id")
                                           .field<&SdkFailure::reason>("reason")
                                           .field<&SdkFailure::message>("message").defaulted()
                                           .deny_unknown_fields()
                                           .build();
  return info;
}

const json::UnionInfo& SdkOutput::json_union() {
  // initialized is a unit variant with only the tag. The other eight kinds each carry attempt_id.
  static const json::UnionInfo& info = json::tagged_union<SdkOutput>("SdkOutput", "type")
                                          .unit<SdkInitialized>("initialized")
                                          .variant<SdkSuspend>("suspend")
                                          .variant<SdkResume>("resume")
                                          .variant<SdkProgress>("progress")
                                          .variant<SdkCallBatch>("call_batch")
                                          .variant<SdkWatch>("watch")
                                          .variant<SdkRequestState>("request_state")
                                          .variant<SdkSuccess>("success")
                                          .variant<SdkFailure>("failure")
                                          .build();
  return info;
}

// Goes through from_json, so the whole text must be one JSON value read strictly under
// kAgentReadRules. Any failure, unknown keys included, returns only the JsonError.
Result<SdkOutput, JsonError> SdkOutput::deserialize(std::string_view text) {
  return from_json<SdkOutput>(text);
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)SdkRunOutputArgument::json_record();
  (void)SdkDataArgument::json_record();
  (void)SdkFunctionCall::json_record();
  (void)SdkValueResult::json_record();
  (void)SdkCallGraphResult::json_record();
  (void)SdkSuspend::json_record();
  (void)SdkResume::json_record();
  (void)SdkProgress::json_record();
  (void)SdkCallBatch::json_record();
  (void)SdkWatch::json_record();
  (void)SdkRequestState::json_record();
  (void)SdkSuccess::json_record();
  (void)SdkFailure::json_record();
});

}  // namespace corvinthal::function_agent
