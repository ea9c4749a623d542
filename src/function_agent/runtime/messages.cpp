/*
 * Describes, once per type, how each SdkInput piece is written as JSON for the runtime, and
 * converts the agent's call and state results into those SDK shapes. Every json_record and
 * json_union keeps its table in a function-local static built through the json builder chain, so
 * each is built at most once and then returned by reference. The primer registered at the bottom
 * calls each json_record while the module loads. SdkInput::write chooses the encoder by
 * alternative, and the two conversion functions take their argument by value and move its strings
 * out.
 */
#include "function_agent/runtime/messages.hpp"

namespace corvinthal::function_agent {

const json::RecordInfo& SdkInputAssignment::json_record() {
  static const json::RecordInfo& info =
      json::record<SdkInputAssignment>("struct variant SdkInput::Assignment")
          .field<&SdkInputAssignment::assignment>("assignment")
          .build();
  return info;
}

const json::RecordInfo& SdkCallValue::json_record() {
  using R = SdkCallValue;
  // Only output_base64, blob and read may be left out: an empty output, or a missing blob or read
  // plan, drops that key. metadata_base64 and content_type are written even when empty, so a
  // stored value carries blob and read and usually no output_base64.
  static const json::RecordInfo& info = json::record<R>("struct variant SdkCallOutcome::Success")
                                           .field<&R::output_base64>("output_base64").skip_if_empty()
                                           .field<&R::blob>("blob").skip_if_none()
                                           .field<&R::read>("read").skip_if_none()
                                           .field<&R::metadata_base64>("metadata_base64")
                                           .field<&R::content_type>("content_type")
                                           .build();
  return info;
}

const json::RecordInfo& SdkCallFailure::json_record() {
  static const json::RecordInfo& info = json::record<SdkCallFailure>("struct variant SdkCallOutcome::Failure")
                                           .field<&SdkCallFailure::reason>("reason")
                                           .build();
  return info;
}

const json::UnionInfo& SdkCallOutcome::json_union() {
  // The union is flattened into SdkInputCallResult, so its "outcome" tag sits beside attempt_id
  // and function_call_id. timed_out is a unit variant and writes only the tag.
  static const json::UnionInfo& info = json::tagged_union<SdkCallOutcome>("SdkCallOutcome", "outcome")
                                          .variant<SdkCallValue>("success")
                                          .variant<SdkCallFailure>("failure")
                                          .unit<SdkCallTimedOut>("timed_out")
                                          .build();
  return info;
}

const json::RecordInfo& SdkInputCallResult::json_record() {
  using R = SdkInputCallResult;
  // flatten merges the outcome's tag and fields into this object instead of nesting them under a
  // key of their own.
  static const json::RecordInfo& info = json::record<R>("struct variant SdkInput::CallResult")
                                           .field<&R::attempt_id>("attempt_id")
                                           .field<&R::function_call_id>("function_call_id")
                                           .flatten<&R::outcome>()
                                           .build();
  return info;
}

const json::RecordInfo& SdkStateGot::json_record() {
  // skip_if_none tells a missing value apart from an empty one: a nullopt drops the key, while an
  // empty stored string is still written.
  static const json::RecordInfo& info = json::record<SdkStateGot>("struct variant SdkStateOutcome::Get")
                                           .field<&SdkStateGot::value_base64>("value_base64").skip_if_none()
                                           .build();
  return info;
}

const json::UnionInfo& SdkStateOutcome::json_union() {
  // Flattened into SdkStateResult under the tag "result". A set has no fields, so only the tag
  // marks it.
  static const json::UnionInfo& info = json::tagged_union<SdkStateOutcome>("SdkStateOutcome", "result")
                                          .variant<SdkStateGot>("get")
                                          .unit<SdkStateWasSet>("set")
                                          .build();
  return info;
}

const json::RecordInfo& SdkStateResult::json_record() {
  using R = SdkStateResult;
  // This record is nested under "result" in SdkInputRequestStateResult. fence_token is written as
  // given, and the outcome's tag and fields are merged in at the same level.
  static const json::RecordInfo& info = json::record<R>("struct SdkStateResult")
                                           .field<&R::operation_id>("operation_id")
                                           .field<&R::attempt_id>("attempt_id")
                                           .field<&R::fence_token>("fence_token")
                                           .flatten<&R::outcome>()
                                           .build();
  return info;
}

const json::RecordInfo& SdkInputRequestStateResult::json_record() {
  static const json::RecordInfo& info =
      json::record<SdkInputRequestStateResult>("struct variant SdkInput::RequestStateResult")
          .field<&SdkInputRequestStateResult::result>("result")
          .build();
  return info;
}

const json::RecordInfo& SdkInputCancel::json_record() {
  static const json::RecordInfo& info = json::record<SdkInputCancel>("struct variant SdkInput::Cancel")
                                           .field<&SdkInputCancel::attempt_id>("attempt_id")
                                           .build();
  return info;
}

const json::UnionInfo& SdkInput::json_union() {
  // The outer tag "type" names the input kind. shutdown is a unit and writes only the tag.
  static const json::UnionInfo& info = json::tagged_union<SdkInput>("SdkInput", "type")
                                          .variant<SdkInputAssignment>("assignment")
                                          .variant<SdkInputCallResult>("call_result")
                                          .variant<SdkInputRequestStateResult>("request_state_result")
                                          .variant<SdkInputCancel>("cancel")
                                          .unit<SdkInputShutdown>("shutdown")
                                          .build();
  return info;
}

void SdkInput::write(const SdkInput& input, std::string& out) {
  // Only an assignment goes through encode_secret_to, since it may hold secret values. Every other
  // input uses the plain encoder. Both append to `out` rather than replacing its contents.
  if (std::holds_alternative<SdkInputAssignment>(input))
    json::encode_secret_to(out, input);
  else
    json::encode_to(out, input);
}

// A success moves all five of its fields into SdkCallValue. A failure copies its reason. Any other
// payload becomes SdkCallTimedOut.
SdkCallOutcome to_sdk_outcome(AgentFunctionCallResultPayload payload) {
  if (auto* v = std::get_if<CallResultSuccess>(&payload))
    return SdkCallValue{std::move(v->output_base64), std::move(v->blob), std::move(v->read),
                        std::move(v->metadata_base64), std::move(v->content_type)};
  if (auto* f = std::get_if<CallResultFailure>(&payload)) return SdkCallFailure{f->reason};
  return SdkCallTimedOut{};
}

SdkStateResult to_sdk_state_result(AgentRequestStateResult result) {
  // Starts as "set", and only a Get payload replaces it. Its value_base64 is moved in as is, so a
  // Get with nothing stored still reads as get with no value.
  SdkStateOutcome outcome = SdkStateWasSet{};
  if (auto* got = std::get_if<StateResultGet>(&result.payload)) outcome = SdkStateGot{std::move(got->value_base64)};
  return SdkStateResult{std::move(result.operation_id), std::move(result.attempt_id), result.fence_token,
                        std::move(outcome)};
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)SdkInputAssignment::json_record();
  (void)SdkCallValue::json_record();
  (void)SdkCallFailure::json_record();
  (void)SdkInputCallResult::json_record();
  (void)SdkStateGot::json_record();
  (void)SdkStateResult::json_record();
  (void)SdkInputRequestStateResult::json_record();
  (void)SdkInputCancel::json_record();
});

}  // namespace corvinthal::function_agent
