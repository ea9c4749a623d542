#pragma once
// Archived sandboxes: a sandbox description with the moment it was archived,
// one page of them, and the inputs of the listing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/core/error.hpp"
#include "sdk/core/json/record.hpp"
#include "sdk/core/http/url.hpp"
#include "sdk/sandboxes/sandbox_records.hpp"

namespace corvinthal::sandboxes {

struct ArchivedSandboxInfo {
  SandboxInfo sandbox;  // flattened beside "archived_at"
  std::uint64_t archived_at = 0;

  bool operator==(const ArchivedSandboxInfo&) const = default;

  static const json::RecordInfo& json_record();
};

struct ListArchivedSandboxesResponse {
  std::vector<ArchivedSandboxInfo> sandboxes;
  std::optional<std::string> prev_cursor;
  std::optional<std::string> next_cursor;

  static const json::RecordInfo& json_record();
};

enum class ArchiveDirection : std::uint8_t { Forward, Backward };
std::string_view archive_direction_name(ArchiveDirection d);

struct ListArchivedSandboxesQuery {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> cursor;
  std::optional<ArchiveDirection> direction;
};

// limit, cursor, direction: each when present, in that order.
url::QueryPairs archived_query_pairs(const ListArchivedSandboxesQuery& query);

}  // namespace corvinthal::sandboxes
