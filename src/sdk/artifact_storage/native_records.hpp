#pragma once
// The answers of the native file-system requests: the head, a page of a
// directory listing, snapshots and their history, a retention.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/core/json/record.hpp"

namespace corvinthal::artifact_storage {

// GET "fs/head".
struct NativeHeadResponse {
  std::uint64_t generation = 0;
  std::optional<std::string> snapshot_id;

  static const json::RecordInfo& json_record();
};

struct TreeEntry {
  std::string name;
  std::string oid;
  std::uint32_t mode = 0;
  std::optional<std::uint64_t> size;

  static const json::RecordInfo& json_record();
};

// GET "fs/entries?...": `truncated` says whether more entries follow.
struct TreePage {
  std::vector<TreeEntry> entries;
  bool truncated = false;
  std::optional<std::string> next_after;

  static const json::RecordInfo& json_record();
};

struct NativeFilesystemSnapshot {
  std::string snapshot_id;
  std::uint64_t created_at_ms = 0;
  std::string message;
  std::string snapshot_class;  // "permanent_snapshot" marks a permanent one
  std::uint64_t permanence_epoch = 0;

  static const json::RecordInfo& json_record();
};

struct NativeFilesystemSnapshotPage {
  std::vector<NativeFilesystemSnapshot> snapshots;
  std::optional<std::string> next_after;

  static const json::RecordInfo& json_record();
};

struct NativeFilesystemSnapshotRetentionResponse {
  std::string snapshot_id;
  std::string snapshot_class;
  std::optional<std::string> message;

  static const json::RecordInfo& json_record();
};

// One stored part of a file in a read plan: `stored_len` bytes at `offset`
// of the blob behind `url`, yielding `logical_len` file bytes once
// decompressed. Parts follow one another in the file without gaps.
struct NativeReadPart {
  std::uint64_t offset = 0;
  std::uint64_t stored_len = 0;
  std::uint64_t logical_len = 0;
  std::string compression;  // "zstd" or "raw"
  std::string content_id;
  std::string hash_algorithm;
  std::optional<std::string> stored_checksum_sha256;
  std::optional<std::string> url;

  static const json::RecordInfo& json_record();
};

// GET "fs/read-plan/{path}?...": one page of a file's read plan, either the
// whole file inline or its parts from `next_offset`'s predecessor on.
struct NativeReadPlanPage {
  std::optional<std::string> inline_base64;
  std::vector<NativeReadPart> parts;
  std::uint64_t logical_len = 0;
  std::optional<std::string> content_id;
  std::optional<std::string> hash_algorithm;
  std::optional<std::uint64_t> next_offset;

  static const json::RecordInfo& json_record();
};

// The texts handed to Python, compact.
// {"generation":n,"resolved_commit":id or null}
std::string write_head_status(const NativeHeadResponse& head);
// {"entries":[{"mode","oid","path","size"}]}: "path" is the entry's name as
// the service gave it.
std::string write_tree_listing(const std::vector<TreeEntry>& entries);
// {"snapshots":[{...}]}, keys in byte order.
std::string write_snapshot_listing(const std::vector<NativeFilesystemSnapshot>& snapshots);

}  // namespace corvinthal::artifact_storage
