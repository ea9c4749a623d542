#pragma once
// The wire records of ingest sessions: the session's limits and features,
// missing-chunk queries, staging slots and pack manifests, and small-file
// batch answers. Unknown keys are skipped; a key given twice, a missing
// required key or a wrong type makes a body undecodable.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/core/json/json.hpp"

namespace corvinthal::artifact_storage::ingest {

// The answer that opens a session.
struct IngestSessionWire {
  std::string session_id;
  std::uint64_t cdc_min_bytes = 0;
  std::uint64_t cdc_avg_bytes = 0;
  std::uint64_t cdc_max_bytes = 0;
  std::uint64_t max_hashes_per_query = 0;
  std::uint64_t max_chunk_bytes = 0;  // read, not used further
  std::vector<std::string> features;  // "oid_files", "batch_files", "token_commits"
  std::uint64_t small_file_max_bytes = 0;  // 0: no whole hashing, no batches
  std::uint64_t max_batch_files = 0;       // 0: no batches

  bool has_feature(std::string_view name) const;
  // "batch_files" offered with both batch limits above zero.
  bool batching() const;
  static const json::RecordInfo& json_record();
};

// {"hashes":[64 lowercase hex digits, ...]}
struct MissingQuery {
  std::vector<std::string> hashes;
  static const json::RecordInfo& json_record();
};

struct MissingRespWire {
  std::vector<std::string> missing;
  static const json::RecordInfo& json_record();
};

// A staging slot. No url (absent or null) leaves a pack nowhere to go.
struct IngestStagingWire {
  std::string pack_id;
  std::optional<std::string> url;
  static const json::RecordInfo& json_record();
};

// One chunk of a staged pack: where its compressed bytes sit in the pack.
struct PackEntry {
  std::string hash;  // 64 lowercase hex digits
  std::uint64_t offset = 0;
  std::uint32_t length = 0;  // compressed
  std::uint32_t size = 0;    // before compression
  bool operator==(const PackEntry&) const = default;
  static const json::RecordInfo& json_record();
};

// The body that registers a pack with the session.
struct PackManifest {
  std::string pack_id;
  std::vector<PackEntry> entries;
  static const json::RecordInfo& json_record();
};

struct BatchFileRespWire {
  std::string token;
  std::string oid;
  bool deduplicated = false;  // read, not used
  static const json::RecordInfo& json_record();
};

struct BatchUploadRespWire {
  std::vector<BatchFileRespWire> files;
  static const json::RecordInfo& json_record();
};

}  // namespace corvinthal::artifact_storage::ingest
