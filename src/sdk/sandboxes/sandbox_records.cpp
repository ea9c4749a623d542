#include "sdk/sandboxes/sandbox_records.hpp"

#include "sdk/core/json/json.hpp"
#include "sdk/sandboxes/record_io.hpp"

namespace corvinthal::sandboxes {

// Every member is written, null for none; past the four required members an
// array form may stop early.
const json::RecordInfo& SandboxInfo::json_record() {
  using S = SandboxInfo;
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
  return info;
}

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

const json::RecordInfo& CopySandboxResponse::json_record() {
  static const json::RecordInfo& info =
      json::record<CopySandboxResponse>("struct CopySandboxResponse")
          .field<&CopySandboxResponse::source_sandbox_id>("source_sandbox_id")
          .field<&CopySandboxResponse::sandboxes>("sandboxes")
          .build();
  return info;
}

const json::RecordInfo& ClaimSandboxResponse::json_record() {
  static const json::RecordInfo& info =
      json::record<ClaimSandboxResponse>("struct ClaimSandboxResponse")
          .field<&ClaimSandboxResponse::claim_configuration_applied>("claim_configuration_applied")
          .skip_if_none()
          .flatten<&ClaimSandboxResponse::sandbox>()
          .build();
  return info;
}

SdkResult<SandboxInfo> decode_sandbox_info(std::string_view body) {
  return detail::decode_body<SandboxInfo>(body);
}
SdkResult<ListSandboxesResponse> decode_list_sandboxes(std::string_view body) {
  return detail::decode_body<ListSandboxesResponse>(body);
}
SdkResult<CreateSandboxResponse> decode_create_sandbox_response(std::string_view body) {
  return detail::decode_body<CreateSandboxResponse>(body);
}
SdkResult<CopySandboxResponse> decode_copy_response(std::string_view body) {
  return detail::decode_body<CopySandboxResponse>(body);
}
SdkResult<ClaimSandboxResponse> decode_claim_response(std::string_view body) {
  return detail::decode_body<ClaimSandboxResponse>(body);
}

std::string write_sandbox_info_json(const SandboxInfo& info) { return json::encode(info); }
void write_sandbox_info_json(const SandboxInfo& info, std::string& out) { json::encode_to(out, info); }

json::Value sandbox_info_to_value(const std::vector<SandboxInfo>& infos) {
  return json::to_value(infos);
}

std::string write_sandbox_list_json(const std::vector<SandboxInfo>& infos) {
  return detail::write_wrapped_list("sandboxes", infos);
}

std::string write_create_sandbox_response_json(const CreateSandboxResponse& answer) {
  return json::encode(answer);
}
void write_create_sandbox_response_json(const CreateSandboxResponse& answer, std::string& out) {
  json::encode_to(out, answer);
}

std::string write_copy_response_json(const CopySandboxResponse& answer) {
  return json::encode(answer);
}

}  // namespace corvinthal::sandboxes
