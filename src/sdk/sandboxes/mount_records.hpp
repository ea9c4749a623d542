#pragma once
// A file system mounted into a sandbox: sent in create, claim and attach
// bodies, reported in every sandbox description.

#include <optional>
#include <string>
#include <vector>
#include "sdk/core/json/record.hpp"

namespace corvinthal::sandboxes {

struct FileSystemMount {
  std::string file_system_id;
  std::string mount_path;
  bool read_only = false;
  bool prefetch = false;
  std::optional<std::string> snapshot_id;
  // NAME, UID, NAME:GROUP or UID:GID (checked before sending).
  std::optional<std::string> owner;

  bool operator==(const FileSystemMount&) const = default;

  static const json::RecordInfo& json_record();
};

}  // namespace corvinthal::sandboxes
