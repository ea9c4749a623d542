/*
 * Declares the snapshot records of the sandbox service and the SnapshotType enumeration with its
 * name conversions. SnapshotInfo is the full description, CreateSnapshotResponse the short answer
 * to a snapshot request and ListSnapshotsResponse the listing. Each exposes json_record() for the
 * JSON layer, and json_enum(SnapshotType) supplies the enumeration's wire names.
 */
#pragma once
// Snapshots of a sandbox's memory or file system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/error.hpp"
#include "sdk/core/json/union.hpp"
#include "sdk/core/json/value.hpp"

namespace corvinthal::sandboxes {

// The values index json_enum's name list, so a new member needs its name added at the same
// position there.
enum class SnapshotType : std::uint8_t { Memory, Filesystem };
// "memory" / "filesystem".
std::string_view snapshot_type_name(SnapshotType type);
// The exact name, case included.
std::optional<SnapshotType> snapshot_type_from_name(std::string_view name);
const json::UnionInfo& json_enum(SnapshotType);

struct SnapshotInfo {
  std::string snapshot_id;
  std::string namespace_;  // "namespace"
  std::string sandbox_id;
  std::optional<std::string> base_image;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> snapshot_uri;
  std::optional<std::string> snapshot_format_version;
  std::optional<std::int64_t> size_bytes;
  std::optional<std::uint64_t> rootfs_disk_bytes;
  std::optional<SnapshotType> snapshot_type;
  std::optional<json::Value> created_at;

  // The defaulted equality compares every member, so two descriptions differing only in created_at
  // are unequal.
  bool operator==(const SnapshotInfo&) const = default;

  static const json::RecordInfo& json_record();
};

struct CreateSnapshotResponse {
  std::string snapshot_id;
  std::string status;

  static const json::RecordInfo& json_record();
};

struct ListSnapshotsResponse {
  std::vector<SnapshotInfo> snapshots;

  static const json::RecordInfo& json_record();
};

// {"snapshot_type":"..."}: the body of a typed snapshot request.
std::string write_create_snapshot_body(SnapshotType type);

}  // namespace corvinthal::sandboxes
