#pragma once
// Sandbox pools: the request read from Python, the descriptions the service
// returns and the answers of creation and listing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/error.hpp"
#include "sdk/core/json/record.hpp"
#include "sdk/core/json/types.hpp"
#include "sdk/core/json/value.hpp"
#include "sdk/sandboxes/resource_records.hpp"

namespace corvinthal::sandboxes {

struct PoolContainerInfo {
  std::string id;
  std::string state;
  std::optional<std::string> sandbox_id;
  std::string executor_id;

  bool operator==(const PoolContainerInfo&) const = default;

  static const json::RecordInfo& json_record();
};

struct SandboxPoolInfo {
  std::string pool_id;  // also read from "id"
  std::string namespace_;  // "namespace"
  std::string image;
  ContainerResourcesInfo resources;
  std::int64_t timeout_secs = 0;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<std::int64_t> max_containers;
  std::optional<std::int64_t> warm_containers;
  std::optional<NetworkConfig> network_policy;
  std::optional<std::vector<PoolContainerInfo>> containers;
  std::optional<json::Value> created_at;
  std::optional<json::Value> updated_at;

  bool operator==(const SandboxPoolInfo&) const = default;

  static const json::RecordInfo& json_record();
};

struct CreateSandboxPoolResponse {
  std::string pool_id;
  std::string namespace_;  // "namespace"

  static const json::RecordInfo& json_record();
};

struct ListSandboxPoolsResponse {
  std::vector<SandboxPoolInfo> pools;

  static const json::RecordInfo& json_record();
};

// The pool request of create_pool and update_pool. For a creation the
// network is never in the null state (null reads as not mentioned).
struct Wire {
  std::optional<std::string> image;
  CreateSandboxResources resources;
  std::int64_t timeout_secs = 0;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<std::int64_t> max_containers;
  std::optional<std::int64_t> warm_containers;
  json::Tristate<NetworkConfig> network;

  bool operator==(const Wire&) const = default;

  static const json::RecordInfo& json_record();
};

// Request-JSON readers (see request_records.hpp for their error).
SdkResult<Wire> parse_create_pool_request(std::string_view request_json);
SdkResult<Wire> parse_update_pool_request(std::string_view request_json);

// The body of create_pool and update_pool: image, resources, timeout_secs,
// entrypoint, max_containers, warm_containers, network; the network left
// out when not mentioned and null when null.
std::string write_pool_body(const Wire& request);

}  // namespace corvinthal::sandboxes
