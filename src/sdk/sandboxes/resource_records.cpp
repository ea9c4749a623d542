#include "sdk/sandboxes/resource_records.hpp"

#include "sdk/core/json/json.hpp"

namespace corvinthal::sandboxes {

const json::RecordInfo& GPUResources::json_record() {
  static const json::RecordInfo& info = json::record<GPUResources>("struct GPUResources")
                                           .field<&GPUResources::count>("count")
                                           .field<&GPUResources::model>("model")
                                           .build();
  return info;
}

// cpus and memory_mb are plain numbers whose -1 marks "not given": an absent
// key (or a short array form) reads the marker, and the marker is never
// written.
const json::RecordInfo& CreateSandboxResources::json_record() {
  static const json::RecordInfo& info =
      json::record<CreateSandboxResources>("struct CreateSandboxResources")
          .field<&CreateSandboxResources::cpus>("cpus").defaulted().skip_if_default()
          .field<&CreateSandboxResources::memory_mb>("memory_mb").defaulted().skip_if_default()
          .field<&CreateSandboxResources::disk_mb>("disk_mb").skip_if_none()
          .field<&CreateSandboxResources::gpus>("gpus").skip_if_none()
          .build();
  return info;
}

const json::RecordInfo& ContainerResourcesInfo::json_record() {
  static const json::RecordInfo& info =
      json::record<ContainerResourcesInfo>("struct ContainerResourcesInfo")
          .field<&ContainerResourcesInfo::cpus>("cpus")
          .field<&ContainerResourcesInfo::memory_mb>("memory_mb")
          .field<&ContainerResourcesInfo::disk_mb>("disk_mb")
          .build();
  return info;
}

const json::RecordInfo& NetworkConfig::json_record() {
  static const json::RecordInfo& info =
      json::record<NetworkConfig>("struct NetworkConfig")
          .field<&NetworkConfig::allow_internet_access>("allow_internet_access").defaulted()
          .field<&NetworkConfig::allow_out>("allow_out").defaulted()
          .field<&NetworkConfig::deny_out>("deny_out").defaulted()
          .build();
  return info;
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)GPUResources::json_record();
  (void)CreateSandboxResources::json_record();
  (void)ContainerResourcesInfo::json_record();
  (void)NetworkConfig::json_record();
});

}  // namespace corvinthal::sandboxes
