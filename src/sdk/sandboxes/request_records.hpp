#pragma once
// Requests that Python passes as JSON text (create, update and claim of
// sandboxes), their readers and the bodies written from them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/error.hpp"
#include "sdk/core/json/record.hpp"
#include "sdk/core/json/types.hpp"
#include "sdk/sandboxes/mount_records.hpp"
#include "sdk/sandboxes/resource_records.hpp"

namespace corvinthal::sandboxes {

struct CreateSandboxRequest {
  std::optional<std::string> image;
  CreateSandboxResources resources;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::vector<std::string>> entrypoint;
  std::optional<NetworkConfig> network;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> name;
  std::vector<FileSystemMount> file_systems;

  bool operator==(const CreateSandboxRequest&) const = default;

  static const json::RecordInfo& json_record();
};

struct UpdateSandboxRequest {
  std::optional<std::string> name;
  std::optional<bool> allow_unauthenticated_access;
  std::optional<std::vector<std::uint16_t>> exposed_ports;
  // Not mentioned: left out of the body; null: sent as null.
  json::Tristate<NetworkConfig> network;

  bool operator==(const UpdateSandboxRequest&) const = default;

  static const json::RecordInfo& json_record();
};

struct ClaimSandboxRequest {
  std::vector<FileSystemMount> file_systems;

  bool operator==(const ClaimSandboxRequest&) const = default;

  static const json::RecordInfo& json_record();
};

// The request-JSON readers: the whole text is one JSON value (white space
// around it only). A failure is the usage error ("sdk_usage", no status,
// "invalid JSON payload: {reader's text}") that the binding raises as is.
SdkResult<CreateSandboxRequest> parse_create_sandbox_request(std::string_view request_json);
SdkResult<UpdateSandboxRequest> parse_update_sandbox_request(std::string_view request_json);
SdkResult<ClaimSandboxRequest> parse_claim_request(std::string_view request_json);

// Bodies: compact JSON, absent members left out, "{}" when nothing is set.
std::string write_create_sandbox_body(const CreateSandboxRequest& request);
std::string write_update_sandbox_body(const UpdateSandboxRequest& request);
// {"file_systems":[...]}, or "{}" for no mounts.
std::string write_claim_body(const ClaimSandboxRequest& request);

}  // namespace corvinthal::sandboxes
