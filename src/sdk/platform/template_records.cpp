/*
 * Builds, once per process, the JSON field tables for a sandbox template, the pagination block and
 * one page of templates, keyed as the platform writes them. Each table is a function-local static
 * built on its first call, and the primer registered at the end calls all three while the module
 * loads.
 */
#include "sdk/platform/template_records.hpp"

#include "sdk/core/json/json.hpp"

namespace corvinthal::platform {

const json::RecordInfo& SandboxTemplate::json_record() {
  using T = SandboxTemplate;
  // The member public_ is written and read under the key "public", because public is a reserved
  // word and cannot name a member.
  static const json::RecordInfo& info =
      json::record<T>("struct SandboxTemplate")
          .field<&T::id>("id")
          .field<&T::name>("name")
          .field<&T::snapshotId>("snapshotId")
          .field<&T::snapshotSandboxId>("snapshotSandboxId")
          .field<&T::snapshotUri>("snapshotUri")
          .field<&T::snapshotFormatVersion>("snapshotFormatVersion")
          .field<&T::snapshotSizeBytes>("snapshotSizeBytes")
          .field<&T::rootfsDiskBytes>("rootfsDiskBytes")
          .field<&T::rootfsNodeKind>("rootfsNodeKind")
          .field<&T::public_>("public")
          .build();
  return info;
}

const json::RecordInfo& Pagination::json_record() {
  static const json::RecordInfo& info =
      json::record<Pagination>("struct Pagination").field<&Pagination::next>("next").build();
  return info;
}

const json::RecordInfo& SandboxTemplatesPage::json_record() {
  using P = SandboxTemplatesPage;
  // Only "items" is defaulted here; "pagination" is an optional whose absence
  // list_sandbox_images_body takes as the last page.
  static const json::RecordInfo& info = json::record<P>("struct SandboxTemplatesPage")
                                           .field<&P::items>("items").defaulted()
                                           .field<&P::pagination>("pagination")
                                           .build();
  return info;
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)SandboxTemplate::json_record();
  (void)Pagination::json_record();
  (void)SandboxTemplatesPage::json_record();
});

}  // namespace corvinthal::platform
