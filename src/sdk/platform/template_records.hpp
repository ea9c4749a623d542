#pragma once
// Sandbox templates as the platform API describes them (keys in mixed case,
// the service's own), and the pages of its listing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/core/json/record.hpp"

namespace corvinthal::platform {

// Every member is optional and written, null for none, in declared order.
struct SandboxTemplate {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> snapshotId;
  std::optional<std::string> snapshotSandboxId;
  std::optional<std::string> snapshotUri;
  std::optional<std::string> snapshotFormatVersion;
  std::optional<std::uint64_t> snapshotSizeBytes;
  std::optional<std::uint64_t> rootfsDiskBytes;
  std::optional<std::string> rootfsNodeKind;  // passed through uninterpreted
  std::optional<bool> public_;                // "public"

  bool operator==(const SandboxTemplate&) const = default;
  static const json::RecordInfo& json_record();
};

struct Pagination {
  std::optional<std::string> next;  // the link to the next page

  static const json::RecordInfo& json_record();
};

struct SandboxTemplatesPage {
  std::vector<SandboxTemplate> items;  // a missing key is an empty page
  std::optional<Pagination> pagination;

  static const json::RecordInfo& json_record();
};

}  // namespace corvinthal::platform
