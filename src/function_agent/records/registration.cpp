/*
 * Builds the JSON tables for the registration request and its response, writes the request body,
 * and reads the response. The request holds its token as a json::SecretString. serialize therefore
 * writes through json::encode_secret_to rather than the generic append_json or to_json used
 * elsewhere. The response is read like the other incoming records, through from_json. The primer
 * at the end builds both tables while the module loads.
 */
#include "function_agent/records/registration.hpp"

namespace corvinthal::function_agent {

const json::RecordInfo& RegisterAgentRequest::json_record() {
  using R = RegisterAgentRequest;
  // Written in this order: agent_id, incarnation, registration_token, credential_public_key; no
  // field is marked defaulted.
  static const json::RecordInfo& info = json::record<R>("struct RegisterAgentRequest")
                                           .field<&R::agent_id>("agent_id")
                                           .field<&R::incarnation>("incarnation")
                                           .field<&R::registration_token>("registration_token")
                                           .field<&R::credential_public_key>("credential_public_key")
                                           .build();
  return info;
}

// encode_secret_to is the write path that takes the SecretString field. The body is built in a
// local string and returned, and the header ties this path to not releasing a token-holding buffer
// unwiped.
std::string RegisterAgentRequest::serialize() const {
  std::string out;
  json::encode_secret_to(out, *this);
  return out;
}

const json::RecordInfo& RegisterAgentResponse::json_record() {
  using R = RegisterAgentResponse;
  // namespace_ is bound to the JSON key "namespace" here. protocol_version is read as a plain
  // number, and the table itself does not compare it with any expected value.
  static const json::RecordInfo& info = json::record<R>("struct RegisterAgentResponse")
                                           .field<&R::protocol_version>("protocol_version")
                                           .field<&R::agent_id>("agent_id")
                                           .field<&R::lease_expires_at_ms>("lease_expires_at_ms")
                                           .field<&R::next_event_sequence>("next_event_sequence")
                                           .field<&R::sandbox_id>("sandbox_id")
                                           .field<&R::application>("application")
                                           .field<&R::application_version>("application_version")
                                           .field<&R::function>("function")
                                           .field<&R::namespace_>("namespace")
                                           .field<&R::max_concurrency>("max_concurrency")
                                           .build();
  return info;
}

// A strict read of one whole JSON text under kAgentReadRules. A malformed response yields only the
// JsonError with the position where reading stopped.
Result<RegisterAgentResponse, JsonError> RegisterAgentResponse::deserialize(std::string_view text) {
  return from_json<RegisterAgentResponse>(text);
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)RegisterAgentRequest::json_record();
  (void)RegisterAgentResponse::json_record();
});

}  // namespace corvinthal::function_agent
