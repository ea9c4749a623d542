/*
 * Gives the sandbox records their JSON form. Each record's member table is built once, on first
 * use, as a function-local static, and the primer at the end builds all five tables when the
 * module loads. SandboxInfo and CreateSandboxResponse let most members be missing when read.
 * CreateSandboxResponse also leaves unset members out when written. ClaimSandboxResponse places
 * the creation answer's members at its own level, beside the acknowledgement flag.
 */
#include "sdk/sandboxes/sandbox_records.hpp"

#include "sdk/core/json/json.hpp"

namespace corvinthal::sandboxes {

// Every member is written, null for none; past the four required members an
// array form may stop early.
const json::RecordInfo& SandboxInfo::json_record() {
  using S = SandboxInfo;
  // Only sandbox_id, namespace, status and resources lack defaulted(), so those four must be
  // present and the rest may be missing. The .field order is also the position order of the array
  // form. Because image sits before resources, an array must reach its fifth position to carry all
  // four required members. Reordering these calls changes what an array decodes to.
  static const json::RecordInfo& info =
      json::record<S>("struct SandboxInfo")
          .field<&S::sandbox_id>("sandbox_id").alias("id")
          .field<&S::namespace_>("namespace")
          .field<&S::status>("status")
          .field<&S::image>("image").defaulted()
          .field<&S::resources>("resources")
          .field<&S::timeout_secs>("timeout_secs").defaulted()
          .field<&S::entrypoint>("entrypoint").defaulted()
          .field<&S::network_policy>("network_policy").defaulted()
          .field<&S::pool_id>("pool_id").defaulted()
          .field<&S::outcome>("outcome").defaulted()
          .field<&S::termination_reason>("termination_reason").defaulted()
          .field<&S::error_details>("error_details").defaulted()
          .field<&S::created_at>("created_at").defaulted()
          .field<&S::terminated_at>("terminated_at").defaulted()
          .field<&S::name>("name").defaulted()
          .field<&S::routing_hint>("routing_hint").defaulted()
          .field<&S::allow_unauthenticated_access>("allow_unauthenticated_access").defaulted()
          .field<&S::exposed_ports>("exposed_ports").defaulted()
          .field<&S::ingress_endpoint>("ingress_endpoint").defaulted()
          .field<&S::sandbox_url>("sandbox_url").defaulted()
          .field<&S::file_systems>("file_systems").defaulted()
          .build();
  // A reference to the one table built on the first call; every later call returns the same
  // object.
  return info;
}

// Its only member is required, so an answer without "sandboxes" fails to decode rather than giving
// an empty list.
const json::RecordInfo& ListSandboxesResponse::json_record() {
  static const json::RecordInfo& info =
      json::record<ListSandboxesResponse>("struct ListSandboxesResponse")
          .field<&ListSandboxesResponse::sandboxes>("sandboxes")
          .build();
  return info;
}

// No second name for sandbox_id here; absent members are left out.
const json::RecordInfo& CreateSandboxResponse::json_record() {
  using C = CreateSandboxResponse;
  // Only sandbox_id and status are required. Because of skip_if_none, a record with nothing else
  // set writes as an object of just those two keys.
  static const json::RecordInfo& info =
      json::record<C>("struct CreateSandboxResponse")
          .field<&C::sandbox_id>("sandbox_id")
          .field<&C::status>("status")
          .field<&C::reason>("reason").defaulted().skip_if_none()
          .field<&C::routing_hint>("routing_hint").defaulted().skip_if_none()
          .field<&C::ingress_endpoint>("ingress_endpoint").defaulted().skip_if_none()
          .field<&C::sandbox_url>("sandbox_url").defaulted().skip_if_none()
          .field<&C::name>("name").defaulted().skip_if_none()
          .field<&C::termination_reason>("termination_reason").defaulted().skip_if_none()
          .field<&C::error_details>("error_details").defaulted().skip_if_none()
          .build();
  return info;
}

// Both members are required. Each element of sandboxes is read with CreateSandboxResponse's table,
// so a copy answer follows the same rules as a single creation answer.
const json::RecordInfo& CopySandboxResponse::json_record() {
  static const json::RecordInfo& info =
      json::record<CopySandboxResponse>("struct CopySandboxResponse")
          .field<&CopySandboxResponse::source_sandbox_id>("source_sandbox_id")
          .field<&CopySandboxResponse::sandboxes>("sandboxes")
          .build();
  return info;
}

const json::RecordInfo& ClaimSandboxResponse::json_record() {
  // flatten reads and writes sandbox_id, status and the other creation members at the same level
  // as claim_configuration_applied, not under a nested key.
  // SandboxClient::claim_sandbox_with_file_systems undoes a claim whose answer does not
  // acknowledge that flag. When the flag is unset it is left out on writing.
  static const json::RecordInfo& info =
      json::record<ClaimSandboxResponse>("struct ClaimSandboxResponse")
          .field<&ClaimSandboxResponse::claim_configuration_applied>("claim_configuration_applied")
          .skip_if_none()
          .flatten<&ClaimSandboxResponse::sandbox>()
          .build();
  return info;
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)SandboxInfo::json_record();
  (void)ListSandboxesResponse::json_record();
  (void)CreateSandboxResponse::json_record();
  (void)CopySandboxResponse::json_record();
  (void)ClaimSandboxResponse::json_record();
});

}  // namespace corvinthal::sandboxes
