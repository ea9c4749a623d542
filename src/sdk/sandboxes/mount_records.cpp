#include "sdk/sandboxes/mount_records.hpp"

#include "sdk/core/json/json.hpp"

namespace corvinthal::sandboxes {

// Flags are written only when true and options only when present, in every
// form (request bodies, descriptions, list items).
const json::RecordInfo& FileSystemMount::json_record() {
  static const json::RecordInfo& info =
      json::record<FileSystemMount>("struct FileSystemMount")
          .field<&FileSystemMount::file_system_id>("file_system_id")
          .field<&FileSystemMount::mount_path>("mount_path")
          .field<&FileSystemMount::read_only>("read_only").defaulted().skip_if_default()
          .field<&FileSystemMount::prefetch>("prefetch").defaulted().skip_if_default()
          .field<&FileSystemMount::snapshot_id>("snapshot_id").defaulted().skip_if_none()
          .field<&FileSystemMount::owner>("owner").defaulted().skip_if_none()
          .build();
  return info;
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)FileSystemMount::json_record();
});

}  // namespace corvinthal::sandboxes
