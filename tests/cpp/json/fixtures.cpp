/*
 * Builds the record and union tables for the fixture types. Each json_record, json_union or
 * json_enum builds its table on its first call into a function-local static and returns that same
 * table on later calls. In a chain, record<T> takes the display name, each field<&T::m> binds a
 * member to its wire key, and the modifiers after it apply to that field until build() ends the
 * chain. The tagged, keyed and untagged union builders list their variants in the same order as
 * the alternatives of the std::variant each union derives from. Nested members are printed under
 * their own table's name, as the debug text test shows for CreateSandboxResources inside
 * ArchivedSandbox.
 */
#include "json/fixtures.hpp"

namespace corvinthal::json::testing {

// Debug text prints this name without its leading "struct ", as GPUResources { count: 2, model:
// "h" }.
const RecordInfo& Gpu::json_record() {
  static const RecordInfo& info = record<Gpu>("struct GPUResources")
                                     .field<&Gpu::count>("count")
                                     .field<&Gpu::model>("model")
                                     .build();
  return info;
}

const RecordInfo& Resources::json_record() {
  // cpus and memory_mb are marked defaulted and skip_if_default, beside the struct's -1 initial
  // values. disk_mb and gpus are skip_if_none, beside their optional types.
  static const RecordInfo& info = record<Resources>("struct CreateSandboxResources")
                                     .field<&Resources::cpus>("cpus").defaulted().skip_if_default()
                                     .field<&Resources::memory_mb>("memory_mb").defaulted().skip_if_default()
                                     .field<&Resources::disk_mb>("disk_mb").skip_if_none()
                                     .field<&Resources::gpus>("gpus").skip_if_none()
                                     .build();
  return info;
}

const RecordInfo& Network::json_record() {
  // Every member is marked defaulted; the struct's initializers are allow_internet_access = true
  // and two empty lists.
  static const RecordInfo& info =
      record<Network>("struct NetworkConfig")
          .field<&Network::allow_internet_access>("allow_internet_access").defaulted()
          .field<&Network::allow_out>("allow_out").defaulted()
          .field<&Network::deny_out>("deny_out").defaulted()
          .build();
  return info;
}

const RecordInfo& UpdateRequest::json_record() {
  // network is a Tristate marked defaulted, while the two optionals beside it are marked
  // skip_if_none.
  static const RecordInfo& info =
      record<UpdateRequest>("struct UpdateSandboxRequest")
          .field<&UpdateRequest::name>("name").skip_if_none()
          .field<&UpdateRequest::exposed_ports>("exposed_ports").skip_if_none()
          .field<&UpdateRequest::network>("network").defaulted()
          .build();
  return info;
}

const RecordInfo& Info::json_record() {
  // sandbox_id is also accepted under the key "id". No member here is marked skip_*, and the debug
  // text test prints every member, the empty networks list included. resources carries no
  // defaulted mark.
  static const RecordInfo& info = record<Info>("struct SandboxInfo")
                                     .field<&Info::sandbox_id>("sandbox_id").alias("id")
                                     .field<&Info::status>("status")
                                     .field<&Info::resources>("resources")
                                     .field<&Info::timeout_secs>("timeout_secs").defaulted()
                                     .field<&Info::error_details>("error_details").defaulted()
                                     .field<&Info::allow>("allow").defaulted()
                                     .field<&Info::exposed_ports>("exposed_ports").defaulted()
                                     .field<&Info::networks>("networks").defaulted()
                                     .build();
  return info;
}

const RecordInfo& Archived::json_record() {
  // flatten places Info's members in the same object as archived_at, and debug text prints them
  // inline after archived_at, in Info's order.
  static const RecordInfo& info = record<Archived>("struct ArchivedSandbox")
                                     .field<&Archived::archived_at>("archived_at")
                                     .flatten<&Archived::info>()
                                     .build();
  return info;
}

const RecordInfo& Grant::json_record() {
  // deny_unknown_fields applies to this record alone; bearer_token is a SecretString, which debug
  // text prints as <secret>.
  static const RecordInfo& info = record<Grant>("struct AgentCredentialGrant")
                                     .field<&Grant::grant_id>("grant_id")
                                     .field<&Grant::bearer_token>("bearer_token")
                                     .field<&Grant::expires_at_ms>("expires_at_ms")
                                     .deny_unknown_fields()
                                     .build();
  return info;
}

const RecordInfo& ReadPlan::json_record() {
  // headers is defaulted and skip_if_empty, while url and expires_at_ms carry no marks.
  static const RecordInfo& info = record<ReadPlan>("struct AgentReadPlan")
                                     .field<&ReadPlan::url>("url")
                                     .field<&ReadPlan::headers>("headers").defaulted().skip_if_empty()
                                     .field<&ReadPlan::expires_at_ms>("expires_at_ms")
                                     .build();
  return info;
}

const UnionInfo& json_enum(Reason) {
  // The names follow the order in which fixtures.hpp declares the enumerators; debug text prints
  // Reason::cancelled as cancelled.
  static const UnionInfo& info =
      enumeration<Reason>("Reason", {"internal_error", "function_error", "cancelled"});
  return info;
}

const RecordInfo& RunOutputArg::json_record() {
  static const RecordInfo& info =
      record<RunOutputArg>("struct variant FunctionArgument::FunctionRunOutput")
          .field<&RunOutputArg::function_call_id>("function_call_id")
          .build();
  return info;
}

const RecordInfo& DataArg::json_record() {
  // metadata is skipped when empty; content_type is skipped when it equals its initializer,
  // application/octet-stream.
  static const RecordInfo& info =
      record<DataArg>("struct variant FunctionArgument::Data")
          .field<&DataArg::data>("data")
          .field<&DataArg::metadata>("metadata").defaulted().skip_if_empty()
          .field<&DataArg::content_type>("content_type").defaulted().skip_if_default()
          .build();
  return info;
}

const UnionInfo& Argument::json_union() {
  // The tag key is "source". RunOutputArg then DataArg matches Argument's alternative order.
  static const UnionInfo& info = tagged_union<Argument>("FunctionArgument", "source")
                                    .variant<RunOutputArg>("function_run_output")
                                    .variant<DataArg>("data")
                                    .build();
  return info;
}

const RecordInfo& ValueResult::json_record() {
  // metadata_base64 may be absent; unknown keys are refused.
  static const RecordInfo& info =
      record<ValueResult>("struct variant SdkSuccessResult::Value")
          .field<&ValueResult::output_base64>("output_base64")
          .field<&ValueResult::metadata_base64>("metadata_base64").defaulted()
          .field<&ValueResult::content_type>("content_type")
          .deny_unknown_fields()
          .build();
  return info;
}

const RecordInfo& CallGraphResult::json_record() {
  static const RecordInfo& info =
      record<CallGraphResult>("struct variant SdkSuccessResult::CallGraph")
          .field<&CallGraphResult::output_function_call_id>("output_function_call_id")
          .deny_unknown_fields()
          .build();
  return info;
}

const UnionInfo& SuccessResult::json_union() {
  // The tag key here is "type", as for Output.
  static const UnionInfo& info = tagged_union<SuccessResult>("SdkSuccessResult", "type")
                                    .variant<ValueResult>("value")
                                    .variant<CallGraphResult>("call_graph")
                                    .build();
  return info;
}

const RecordInfo& Progress::json_record() {
  static const RecordInfo& info = record<Progress>("struct variant SdkOutput::Progress")
                                     .field<&Progress::attempt_id>("attempt_id")
                                     .field<&Progress::message>("message")
                                     .deny_unknown_fields()
                                     .build();
  return info;
}

const RecordInfo& Watch::json_record() {
  static const RecordInfo& info = record<Watch>("struct variant SdkOutput::Watch")
                                     .field<&Watch::attempt_id>("attempt_id")
                                     .field<&Watch::function_call_id>("function_call_id")
                                     .field<&Watch::timeout_ms>("timeout_ms").defaulted()
                                     .deny_unknown_fields()
                                     .build();
  return info;
}

const RecordInfo& Success::json_record() {
  static const RecordInfo& info = record<Success>("struct variant SdkOutput::Success")
                                     .field<&Success::attempt_id>("attempt_id")
                                     .field<&Success::result>("result")
                                     .deny_unknown_fields()
                                     .build();
  return info;
}

const RecordInfo& Failure::json_record() {
  static const RecordInfo& info = record<Failure>("struct variant SdkOutput::Failure")
                                     .field<&Failure::attempt_id>("attempt_id")
                                     .field<&Failure::reason>("reason")
                                     .field<&Failure::message>("message").defaulted()
                                     .deny_unknown_fields()
                                     .build();
  return info;
}

const UnionInfo& Output::json_union() {
  // initialized is a unit variant with no members. The five entries match, in order, the
  // alternatives of Output.
  static const UnionInfo& info = tagged_union<Output>("SdkOutput", "type")
                                    .unit<Initialized>("initialized")
                                    .variant<Progress>("progress")
                                    .variant<Watch>("watch")
                                    .variant<Success>("success")
                                    .variant<Failure>("failure")
                                    .build();
  return info;
}

const RecordInfo& PayloadSuccess::json_record() {
  // All three members are marked defaulted.
  static const RecordInfo& info =
      record<PayloadSuccess>("struct variant AgentFunctionCallResultPayload::Success")
          .field<&PayloadSuccess::output_base64>("output_base64").defaulted()
          .field<&PayloadSuccess::read>("read").defaulted()
          .field<&PayloadSuccess::content_type>("content_type").defaulted()
          .build();
  return info;
}

const RecordInfo& PayloadFailure::json_record() {
  static const RecordInfo& info =
      record<PayloadFailure>("struct variant AgentFunctionCallResultPayload::Failure")
          .field<&PayloadFailure::reason>("reason")
          .build();
  return info;
}

const UnionInfo& Payload::json_union() {
  // The tag key is "outcome"; timed_out is a unit, listed third as PayloadTimedOut is.
  static const UnionInfo& info = tagged_union<Payload>("AgentFunctionCallResultPayload", "outcome")
                                    .variant<PayloadSuccess>("success")
                                    .variant<PayloadFailure>("failure")
                                    .unit<PayloadTimedOut>("timed_out")
                                    .build();
  return info;
}

const RecordInfo& CallResult::json_record() {
  // flatten merges the payload union, its outcome tag and its variant's members into the same
  // object as watcher_id and fence_token.
  static const RecordInfo& info = record<CallResult>("struct AgentFunctionCallResult")
                                     .field<&CallResult::watcher_id>("watcher_id")
                                     .field<&CallResult::fence_token>("fence_token")
                                     .flatten<&CallResult::payload>()
                                     .build();
  return info;
}

const RecordInfo& Pinned::json_record() {
  static const RecordInfo& info = record<Pinned>("struct variant SecretVersionPolicy::Pinned")
                                     .field<&Pinned::version_id>("version_id")
                                     .build();
  return info;
}

const UnionInfo& Policy::json_union() {
  // A keyed union names its variant by key; debug text prints the Active unit as active.
  static const UnionInfo& info = keyed_union<Policy>("SecretVersionPolicy")
                                    .unit<Active>("active")
                                    .variant<Pinned>("pinned")
                                    .build();
  return info;
}

const RecordInfo& SecretRef::json_record() {
  // version_policy is defaulted, and a default-constructed Policy holds Active, its first
  // alternative.
  static const RecordInfo& info = record<SecretRef>("struct FunctionSecretReference")
                                     .field<&SecretRef::secret_id>("secret_id")
                                     .field<&SecretRef::version_policy>("version_policy").defaulted()
                                     .deny_unknown_fields()
                                     .build();
  return info;
}

const UnionInfo& TextOrList::json_union() {
  // The variants carry no names, only the types std::string and then a list of strings; debug text
  // prints the list as ["a", "b"].
  static const UnionInfo& info = untagged_union<TextOrList>("TextOrList")
                                    .variant<std::string>()
                                    .variant<std::vector<std::string>>()
                                    .build();
  return info;
}

}  // namespace corvinthal::json::testing
