#pragma once
// The records of server-side merges: the request, the report the service
// answers with (also for a conflicted merge), and the conflict record it
// keeps for a merge commit. The service's kinds, modes and counters pass
// through unchanged; nothing here interprets them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/core/json/json.hpp"

namespace corvinthal::artifact_storage::merge {

struct MergeAuthor {
  std::string name;
  std::string email;
  static const json::RecordInfo& json_record();
};

// Written compact, in this key order, every absent or false member left out:
// {"ours","theirs","base","deep":true,"mode":"commit","policy":"materialize",
// "message","author"}.
struct MergeRequest {
  std::string ours;
  std::string theirs;
  std::optional<std::string> base;
  bool deep = false;
  bool preflight = false;    // no "mode": a report without a commit
  bool materialize = false;  // "policy":"materialize"
  std::optional<std::string> message;
  std::optional<MergeAuthor> author;

  std::string to_json() const;
};

// One side of a conflict: the entry's git file mode as a plain number.
struct MergeEntry {
  std::uint32_t mode = 0;
  std::string oid;
  static const json::RecordInfo& json_record();
};

struct MergeConflict {
  std::string path;
  std::string kind;
  bool potential = false;
  std::optional<MergeEntry> ours;
  std::optional<MergeEntry> base;
  std::optional<MergeEntry> theirs;
  static const json::RecordInfo& json_record();
};

struct MergeStats {
  std::uint64_t trees_read = 0;
  std::uint64_t entries_compared = 0;
  std::uint64_t blobs_merged = 0;
  double wall_ms = 0;  // written with its fraction: 12 as 12.0
  static const json::RecordInfo& json_record();
};

struct MergeReport {
  std::string ours;
  std::string theirs;
  std::optional<std::string> merge_base;
  bool clean = false;
  bool fast_forward = false;
  bool already_merged = false;
  std::uint64_t changed_paths = 0;
  std::vector<MergeConflict> conflicts;
  MergeStats stats;
  std::optional<std::string> commit;
  bool fast_forwarded = false;
  static const json::RecordInfo& json_record();
};

struct ConflictTerm {
  std::uint32_t mode = 0;
  std::string oid;
  static const json::RecordInfo& json_record();
};

struct ConflictPath {
  std::string path;
  std::string kind;
  std::vector<std::optional<ConflictTerm>> terms;  // the service's order, nulls kept
  static const json::RecordInfo& json_record();
};

struct MergeConflictRecord {
  std::uint32_t version = 0;
  std::string ours_commit;
  std::string theirs_commit;
  std::optional<std::string> base_commit;
  std::vector<ConflictPath> paths;
  std::uint32_t truncated_paths = 0;  // paths the service left out
  static const json::RecordInfo& json_record();
};

}  // namespace corvinthal::artifact_storage::merge
