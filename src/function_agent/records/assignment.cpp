/*
 * Builds the JSON tables that read and write an AgentAssignment and its inputs, headers and
 * credential grant. Each json_record builds its table on its first call into a function-local
 * static and returns that same table on every later call. AgentAssignment's table names fields
 * whose types are the other three records. deserialize reads through from_json, serialize writes
 * through json::encode_secret_to, and the primer at the end builds all four tables before their
 * first use.
 */
#include "function_agent/records/assignment.hpp"

namespace corvinthal::function_agent {

const json::RecordInfo& AgentInput::json_record() {
  using I = AgentInput;
  // defaulted lets the reader accept a missing key, and the skip marks let the writer drop an
  // empty or absent value. metadata_base64 and content_type have no skip mark, so they are always
  // written. For example, an input held as a blob, with an empty data_base64 and no source id, is
  // written as blob, read (when set), metadata_base64 and content_type.
  static const json::RecordInfo& info =
      json::record<I>("struct AgentInput")
          .field<&I::source_function_call_id>("source_function_call_id").defaulted().skip_if_none()
          .field<&I::data_base64>("data_base64").defaulted().skip_if_empty()
          .field<&I::blob>("blob").defaulted().skip_if_none()
          .field<&I::read>("read").defaulted().skip_if_none()
          .field<&I::metadata_base64>("metadata_base64").defaulted()
          .field<&I::content_type>("content_type").defaulted()
          .build();
  return info;
}

const json::RecordInfo& AgentCredentialGrant::json_record() {
  // No field is defaulted, so all three keys must be present, and deny_unknown_fields makes the
  // reader refuse a grant object that has any other key.
  static const json::RecordInfo& info =
      json::record<AgentCredentialGrant>("struct AgentCredentialGrant")
          .field<&AgentCredentialGrant::grant_id>("grant_id")
          .field<&AgentCredentialGrant::bearer_token>("bearer_token")
          .field<&AgentCredentialGrant::expires_at_ms>("expires_at_ms")
          .deny_unknown_fields()
          .build();
  return info;
}

const json::RecordInfo& RequestHeader::json_record() {
  // Both keys are required when read and always written.
  static const json::RecordInfo& info = json::record<RequestHeader>("struct RequestHeader")
                                           .field<&RequestHeader::name>("name")
                                           .field<&RequestHeader::value>("value")
                                           .build();
  return info;
}

const json::RecordInfo& AgentAssignment::json_record() {
  using A = AgentAssignment;
  // Keys without defaulted must be present when read and are always written. These are the ids,
  // fence_token, the names, both timeouts, inputs, call_metadata_base64 and
  // application_code_sha256. The member namespace_ maps to the key "namespace" because that word
  // is a C++ keyword.
  static const json::RecordInfo& info =
      json::record<A>("struct AgentAssignment")
          .field<&A::attempt_id>("attempt_id")
          .field<&A::fence_token>("fence_token")
          .field<&A::function_run_id>("function_run_id")
          .field<&A::request_id>("request_id")
          .field<&A::project_id>("project_id").defaulted().skip_if_empty()
          .field<&A::namespace_>("namespace")
          .field<&A::application>("application")
          .field<&A::application_version>("application_version")
          .field<&A::function>("function")
          .field<&A::timeout_ms>("timeout_ms")
          .field<&A::initialization_timeout_ms>("initialization_timeout_ms")
          .field<&A::inputs>("inputs")
          .field<&A::request_headers>("request_headers").defaulted().skip_if_empty()
          .field<&A::call_metadata_base64>("call_metadata_base64")
          .field<&A::application_code_base64>("application_code_base64").defaulted().skip_if_empty()
          .field<&A::application_code_blob>("application_code_blob").defaulted().skip_if_none()
          .field<&A::application_code_read>("application_code_read").defaulted().skip_if_none()
          .field<&A::application_code_sha256>("application_code_sha256")
          .field<&A::execution_history>("execution_history").defaulted().skip_if_empty()
          .field<&A::secret_references>("secret_references").defaulted().skip_if_empty()
          .field<&A::credential_transport_identity>("credential_transport_identity")
              .defaulted().skip_if_empty()
          .field<&A::credential_grant>("credential_grant").defaulted().skip_if_none()
          .field<&A::resolved_environment>("resolved_environment").defaulted().skip_if_empty()
          .build();
  return info;
}

Result<AgentAssignment, JsonError> AgentAssignment::deserialize(std::string_view text) {
  return from_json<AgentAssignment>(text);
}

// Uses the secret-aware encoder because the record carries the grant's bearer_token and the
// resolved environment values.
void AgentAssignment::serialize(const AgentAssignment& assignment, std::string& out) {
  json::encode_secret_to(out, assignment);
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)AgentInput::json_record();
  (void)AgentCredentialGrant::json_record();
  (void)RequestHeader::json_record();
  (void)AgentAssignment::json_record();
});

}  // namespace corvinthal::function_agent
