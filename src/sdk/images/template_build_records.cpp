/*
 * Declares the JSON tables of four template build records: each field's key, in member order, with
 * marks for defaulted or skipped fields. Each table is built once in a function-local static and
 * returned by reference. A primer registered at load builds all four before use, so no table is
 * first built during a fork.
 */
#include "sdk/images/template_build_records.hpp"

#include "sdk/core/json/json.hpp"

namespace corvinthal::images {

const json::RecordInfo& PreparedRootfsBuilder::json_record() {
  // Each key matches its member's name; the order of the field calls is the order of the table.
  static const json::RecordInfo& info = json::record<PreparedRootfsBuilder>("struct PreparedRootfsBuilder")
                                           .field<&PreparedRootfsBuilder::image>("image")
                                           .field<&PreparedRootfsBuilder::command>("command")
                                           .field<&PreparedRootfsBuilder::cpus>("cpus")
                                           .field<&PreparedRootfsBuilder::memoryMb>("memoryMb")
                                           .field<&PreparedRootfsBuilder::diskMb>("diskMb")
                                           .build();
  return info;
}

// defaulted() follows rootfsDiskBytes, so it marks that field, not parentManifestUri.
const json::RecordInfo& PreparedRootfsParent::json_record() {
  // The array form may stop before the disk size: a parent without one.
  static const json::RecordInfo& info = json::record<PreparedRootfsParent>("struct PreparedRootfsParent")
                                           .field<&PreparedRootfsParent::parentManifestUri>("parentManifestUri")
                                           .field<&PreparedRootfsParent::rootfsDiskBytes>("rootfsDiskBytes")
                                           .defaulted()
                                           .build();
  return info;
}

// Eight keys, named as the members, none marked defaulted or skipped.
const json::RecordInfo& PreparedSandboxTemplateBuild::json_record() {
  static const json::RecordInfo& info =
      json::record<PreparedSandboxTemplateBuild>("struct PreparedSandboxTemplateBuild")
          .field<&PreparedSandboxTemplateBuild::buildId>("buildId")
          .field<&PreparedSandboxTemplateBuild::snapshotId>("snapshotId")
          .field<&PreparedSandboxTemplateBuild::snapshotUri>("snapshotUri")
          .field<&PreparedSandboxTemplateBuild::rootfsNodeKind>("rootfsNodeKind")
          .field<&PreparedSandboxTemplateBuild::rootfsFormat>("rootfsFormat")
          .field<&PreparedSandboxTemplateBuild::builder>("builder")
          .field<&PreparedSandboxTemplateBuild::parent>("parent")
          .field<&PreparedSandboxTemplateBuild::snapshotRelPath>("snapshotRelPath")
          .build();
  return info;
}

// Only parentManifestUri and rootfsFormat carry skip_if_none, so only they are left out when they
// hold none; the other five carry no such mark.
const json::RecordInfo& TemplateBuildCompletion::json_record() {
  static const json::RecordInfo& info =
      json::record<TemplateBuildCompletion>("struct TemplateBuildCompletion")
          .field<&TemplateBuildCompletion::snapshotId>("snapshotId")
          .field<&TemplateBuildCompletion::snapshotUri>("snapshotUri")
          .field<&TemplateBuildCompletion::snapshotFormatVersion>("snapshotFormatVersion")
          .field<&TemplateBuildCompletion::snapshotSizeBytes>("snapshotSizeBytes")
          .field<&TemplateBuildCompletion::rootfsDiskBytes>("rootfsDiskBytes")
          .field<&TemplateBuildCompletion::rootfsNodeKind>("rootfsNodeKind")
          .field<&TemplateBuildCompletion::parentManifestUri>("parentManifestUri")
          .skip_if_none()
          .field<&TemplateBuildCompletion::rootfsFormat>("rootfsFormat")
          .skip_if_none()
          .build();
  return info;
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)PreparedRootfsBuilder::json_record();
  (void)PreparedRootfsParent::json_record();
  (void)PreparedSandboxTemplateBuild::json_record();
  (void)TemplateBuildCompletion::json_record();
});

}  // namespace corvinthal::images
