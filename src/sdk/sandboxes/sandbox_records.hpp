#pragma once
// What the sandbox management service reports about sandboxes: the full
// description, the listing, the short answer of a creation or claim, and the
// answers of copies and of claims with claim-time mounts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/error.hpp"
#include "sdk/core/json/record.hpp"
#include "sdk/core/json/value.hpp"
#include "sdk/sandboxes/mount_records.hpp"
#include "sdk/sandboxes/resource_records.hpp"

namespace corvinthal::sandboxes {

struct SandboxInfo {
  std::string sandbox_id;  // also read from "id"
  std::string namespace_;  // "namespace"
  std::string status;
  std::optional<std::string> image;
  ContainerResourcesInfo resources;
  std::optional<std::int64_t> timeout_secs;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<NetworkConfig> network_policy;
  std::optional<std::string> pool_id;
  std::optional<std::string> outcome;
  std::optional<std::string> termination_reason;
  std::optional<json::Value> error_details;
  std::optional<json::Value> created_at;
  std::optional<json::Value> terminated_at;
  std::optional<std::string> name;
  std::optional<std::string> routing_hint;
  bool allow_unauthenticated_access = false;
  std::optional<std::vector<std::uint16_t>> exposed_ports;
  std::optional<std::string> ingress_endpoint;
  std::optional<std::string> sandbox_url;
  std::vector<FileSystemMount> file_systems;

  bool operator==(const SandboxInfo&) const = default;

  static const json::RecordInfo& json_record();
};

struct ListSandboxesResponse {
  std::vector<SandboxInfo> sandboxes;

  static const json::RecordInfo& json_record();
};

struct CreateSandboxResponse {
  std::string sandbox_id;
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> routing_hint;
  std::optional<std::string> ingress_endpoint;
  std::optional<std::string> sandbox_url;
  std::optional<std::string> name;
  std::optional<std::string> termination_reason;
  std::optional<json::Value> error_details;

  bool operator==(const CreateSandboxResponse&) const = default;

  static const json::RecordInfo& json_record();
};

struct CopySandboxResponse {
  std::string source_sandbox_id;
  std::vector<CreateSandboxResponse> sandboxes;

  static const json::RecordInfo& json_record();
};

// The answer of a claim with claim-time mounts: the creation answer's
// members flattened beside the acknowledgement flag.
struct ClaimSandboxResponse {
  std::optional<bool> claim_configuration_applied;
  CreateSandboxResponse sandbox;

  static const json::RecordInfo& json_record();
};

}  // namespace corvinthal::sandboxes
