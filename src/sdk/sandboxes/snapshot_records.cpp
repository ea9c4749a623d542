/*
 * Gives the snapshot records and the SnapshotType enumeration their JSON form, and encodes the
 * body of a typed snapshot request. The enumeration's name table is in declaration order, so an
 * index found in it casts straight to the enum value. Both name conversions go through that one
 * table. As with the other records, each table is a function-local static that the primer at the
 * end builds when the module loads.
 */
#include "sdk/sandboxes/snapshot_records.hpp"

#include "sdk/core/json/json.hpp"

namespace corvinthal::sandboxes {

const json::UnionInfo& json_enum(SnapshotType) {
  // The names must stay in the enum's member order: Memory is 0 and "memory" index 0; Filesystem
  // is 1 and "filesystem" index 1.
  static const json::UnionInfo& info =
      json::enumeration<SnapshotType>("SnapshotType", {"memory", "filesystem"});
  return info;
}

std::string_view snapshot_type_name(SnapshotType type) { return json::wire_name(type); }

std::optional<SnapshotType> snapshot_type_from_name(std::string_view name) {
  // find gives the name's index, or a negative value when no name matches. For example,
  // "filesystem" gives 1, cast to SnapshotType::Filesystem, while "snapshot" gives a negative
  // value and so nullopt.
  int i = json_enum(SnapshotType{}).find(name);
  if (i < 0) return std::nullopt;
  return static_cast<SnapshotType>(i);
}

const json::RecordInfo& SnapshotInfo::json_record() {
  using S = SnapshotInfo;
  // snapshot_type is an enumeration member whose names come from json_enum(SnapshotType) above.
  static const json::RecordInfo& info =
      json::record<S>("struct SnapshotInfo")
          .field<&S::snapshot_id>("snapshot_id")
          .field<&S::namespace_>("namespace")
          .field<&S::sandbox_id>("sandbox_id")
          .field<&S::base_image>("base_image")
          .field<&S::status>("status")
          .field<&S::error>("error")
          .field<&S::snapshot_uri>("snapshot_uri")
          .field<&S::snapshot_format_version>("snapshot_format_version")
          .field<&S::size_bytes>("size_bytes")
          .field<&S::rootfs_disk_bytes>("rootfs_disk_bytes")
          .field<&S::snapshot_type>("snapshot_type")
          .field<&S::created_at>("created_at")
          .build();
  return info;
}

const json::RecordInfo& CreateSnapshotResponse::json_record() {
  static const json::RecordInfo& info =
      json::record<CreateSnapshotResponse>("struct CreateSnapshotResponse")
          .field<&CreateSnapshotResponse::snapshot_id>("snapshot_id")
          .field<&CreateSnapshotResponse::status>("status")
          .build();
  return info;
}

const json::RecordInfo& ListSnapshotsResponse::json_record() {
  static const json::RecordInfo& info =
      json::record<ListSnapshotsResponse>("struct ListSnapshotsResponse")
          .field<&ListSnapshotsResponse::snapshots>("snapshots")
          .build();
  return info;
}

namespace {

// Used only by write_create_snapshot_body to produce the one-key request body. Its Memory default
// never shows, because the writer always passes a type.
struct CreateSnapshotBody {
  SnapshotType snapshot_type = SnapshotType::Memory;
  static const json::RecordInfo& json_record() {
    static const json::RecordInfo& info =
        json::record<CreateSnapshotBody>("struct CreateSnapshotBody")
            .field<&CreateSnapshotBody::snapshot_type>("snapshot_type")
            .build();
    return info;
  }
};

}  // namespace

std::string write_create_snapshot_body(SnapshotType type) {
  // Encodes through the record table above; for example, SnapshotType::Filesystem gives
  // {"snapshot_type":"filesystem"}.
  return json::encode(CreateSnapshotBody{type});
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)SnapshotInfo::json_record();
  (void)CreateSnapshotResponse::json_record();
  (void)ListSnapshotsResponse::json_record();
  (void)CreateSnapshotBody::json_record();
});

}  // namespace corvinthal::sandboxes
