#pragma once
// Resources asked for and reported, and the network policy.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "sdk/core/json/record.hpp"

namespace corvinthal::sandboxes {

struct GPUResources {
  std::uint32_t count = 0;
  std::string model;

  bool operator==(const GPUResources&) const = default;

  static const json::RecordInfo& json_record();
};

// Requested resources. cpus -1.0 and memory_mb -1 mark a value that was not
// given: they are read from an absent key and never written.
struct CreateSandboxResources {
  double cpus = -1.0;
  std::int64_t memory_mb = -1;
  std::optional<std::uint64_t> disk_mb;
  std::optional<std::vector<GPUResources>> gpus;

  // Whether the writer would write any member.
  bool has_members() const noexcept {
    return cpus != -1.0 || memory_mb != -1 || disk_mb || gpus;
  }
  bool operator==(const CreateSandboxResources&) const = default;

  static const json::RecordInfo& json_record();
};

// Resources the service reports; disk_mb is signed here.
struct ContainerResourcesInfo {
  double cpus = 0.0;
  std::int64_t memory_mb = 0;
  std::int64_t disk_mb = 0;

  bool operator==(const ContainerResourcesInfo&) const = default;

  static const json::RecordInfo& json_record();
};

struct NetworkConfig {
  bool allow_internet_access = true;
  std::vector<std::string> allow_out;
  std::vector<std::string> deny_out;

  bool operator==(const NetworkConfig&) const = default;

  static const json::RecordInfo& json_record();
};

}  // namespace corvinthal::sandboxes
