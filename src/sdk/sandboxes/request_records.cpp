/*
 * Builds the JSON record tables for the three request types, each once in a function-local static.
 * Both directions go through these tables. The parse_* functions hand the text to the strict
 * reader in record_io. The write_* functions encode with the same table, so each member's skip
 * rule decides whether it appears in a body. A primer registered at module load forces all three
 * tables into existence before any fork.
 */
#include "sdk/sandboxes/request_records.hpp"

#include "sdk/core/json/json.hpp"
#include "sdk/sandboxes/record_io.hpp"

namespace corvinthal::sandboxes {

// The tables double as the body writers: absent members are left out, and
// resources only when it would write a member.
const json::RecordInfo& CreateSandboxRequest::json_record() {
  using C = CreateSandboxRequest;
  // resources is defaulted, so a missing key reads the -1 markers. file_systems is defaulted and
  // dropped when empty, so a create request with nothing set encodes as "{}".
  static const json::RecordInfo& info =
      json::record<C>("struct CreateSandboxRequest")
          .field<&C::image>("image").skip_if_none()
          .field<&C::resources>("resources").defaulted().skip_if_empty()
          .field<&C::timeout_secs>("timeout_secs").skip_if_none()
          .field<&C::entrypoint>("entrypoint").skip_if_none()
          .field<&C::network>("network").skip_if_none()
          .field<&C::snapshot_id>("snapshot_id").skip_if_none()
          .field<&C::name>("name").skip_if_none()
          .field<&C::file_systems>("file_systems").defaulted().skip_if_empty()
          .build();
  return info;
}

const json::RecordInfo& UpdateSandboxRequest::json_record() {
  using U = UpdateSandboxRequest;
  // network has no skip rule here, unlike the other members. Whether it is written depends on the
  // Tristate's own state, which keeps "not mentioned" apart from an explicit null.
  static const json::RecordInfo& info =
      json::record<U>("struct UpdateSandboxRequest")
          .field<&U::name>("name").skip_if_none()
          .field<&U::allow_unauthenticated_access>("allow_unauthenticated_access").skip_if_none()
          .field<&U::exposed_ports>("exposed_ports").skip_if_none()
          .field<&U::network>("network").defaulted()
          .build();
  return info;
}

const json::RecordInfo& ClaimSandboxRequest::json_record() {
  // The table's only member is file_systems, so a claim with no mounts encodes as "{}".
  static const json::RecordInfo& info =
      json::record<ClaimSandboxRequest>("struct ClaimSandboxRequest")
          .field<&ClaimSandboxRequest::file_systems>("file_systems").defaulted().skip_if_empty()
          .build();
  return info;
}

SdkResult<CreateSandboxRequest> parse_create_sandbox_request(std::string_view request_json) {
  // Any decode failure is rewrapped by request_json_error as a usage error. No partly read record
  // is ever returned.
  return detail::read_request_json<CreateSandboxRequest>(request_json);
}
SdkResult<UpdateSandboxRequest> parse_update_sandbox_request(std::string_view request_json) {
  return detail::read_request_json<UpdateSandboxRequest>(request_json);
}
SdkResult<ClaimSandboxRequest> parse_claim_request(std::string_view request_json) {
  return detail::read_request_json<ClaimSandboxRequest>(request_json);
}

std::string write_create_sandbox_body(const CreateSandboxRequest& request) {
  // Encoding goes through json_record's table, so members it skips are absent from the text rather
  // than null.
  return json::encode(request);
}
std::string write_update_sandbox_body(const UpdateSandboxRequest& request) {
  return json::encode(request);
}
// Uses the same table-driven encoding as the two writers above.
std::string write_claim_body(const ClaimSandboxRequest& request) { return json::encode(request); }

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)CreateSandboxRequest::json_record();
  (void)UpdateSandboxRequest::json_record();
  (void)ClaimSandboxRequest::json_record();
});

}  // namespace corvinthal::sandboxes
