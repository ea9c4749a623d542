#include "sdk/sandboxes/pool_records.hpp"

#include "sdk/core/json/json.hpp"
#include "sdk/sandboxes/record_io.hpp"

namespace corvinthal::sandboxes {

const json::RecordInfo& PoolContainerInfo::json_record() {
  using P = PoolContainerInfo;
  static const json::RecordInfo& info = json::record<P>("struct PoolContainerInfo")
                                           .field<&P::id>("id")
                                           .field<&P::state>("state")
                                           .field<&P::sandbox_id>("sandbox_id")
                                           .field<&P::executor_id>("executor_id")
                                           .build();
  return info;
}

// Every member is written, null for none; past resources an array form may
// stop early.
const json::RecordInfo& SandboxPoolInfo::json_record() {
  using P = SandboxPoolInfo;
  static const json::RecordInfo& info =
      json::record<P>("struct SandboxPoolInfo")
          .field<&P::pool_id>("pool_id").alias("id")
          .field<&P::namespace_>("namespace")
          .field<&P::image>("image")
          .field<&P::resources>("resources")
          .field<&P::timeout_secs>("timeout_secs").defaulted()
          .field<&P::entrypoint>("entrypoint").defaulted()
          .field<&P::max_containers>("max_containers").defaulted()
          .field<&P::warm_containers>("warm_containers").defaulted()
          .field<&P::network_policy>("network_policy").defaulted()
          .field<&P::containers>("containers").defaulted()
          .field<&P::created_at>("created_at").defaulted()
          .field<&P::updated_at>("updated_at").defaulted()
          .build();
  return info;
}

const json::RecordInfo& CreateSandboxPoolResponse::json_record() {
  static const json::RecordInfo& info =
      json::record<CreateSandboxPoolResponse>("struct CreateSandboxPoolResponse")
          .field<&CreateSandboxPoolResponse::pool_id>("pool_id")
          .field<&CreateSandboxPoolResponse::namespace_>("namespace")
          .build();
  return info;
}

const json::RecordInfo& ListSandboxPoolsResponse::json_record() {
  static const json::RecordInfo& info =
      json::record<ListSandboxPoolsResponse>("struct ListSandboxPoolsResponse")
          .field<&ListSandboxPoolsResponse::pools>("pools")
          .build();
  return info;
}

// resources and timeout_secs are always sent; a network that was not
// mentioned is left out and an explicit null is sent as null.
const json::RecordInfo& Wire::json_record() {
  static const json::RecordInfo& info =
      json::record<Wire>("struct Wire")
          .field<&Wire::image>("image").skip_if_none()
          .field<&Wire::resources>("resources")
          .field<&Wire::timeout_secs>("timeout_secs").defaulted()
          .field<&Wire::entrypoint>("entrypoint").skip_if_none()
          .field<&Wire::max_containers>("max_containers").skip_if_none()
          .field<&Wire::warm_containers>("warm_containers").skip_if_none()
          .field<&Wire::network>("network")
          .build();
  return info;
}

SdkResult<Wire> parse_create_pool_request(std::string_view request_json) {
  auto read = detail::read_request_json<Wire>(request_json);
  // A creation has no current policy to keep: null means none.
  if (read && read->network.is_null()) read->network = {};
  return read;
}

SdkResult<Wire> parse_update_pool_request(std::string_view request_json) {
  return detail::read_request_json<Wire>(request_json);
}

std::string write_pool_body(const Wire& request) { return json::encode(request); }

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)PoolContainerInfo::json_record();
  (void)SandboxPoolInfo::json_record();
  (void)CreateSandboxPoolResponse::json_record();
  (void)ListSandboxPoolsResponse::json_record();
  (void)Wire::json_record();
});

}  // namespace corvinthal::sandboxes
