#pragma once
// The daemon's smaller answers: buffered output, signal results, process
// listings, health and daemon information, directory listings, and the
// writers that hand them to Python as compact JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/core/json/json.hpp"
#include "sdk/sandboxes/process_records.hpp"

namespace corvinthal::sandboxes {

struct OutputResponse {
  std::int64_t pid = 0;
  std::vector<std::string> lines;
  // As the daemon counts it; not checked against `lines`.
  std::int64_t line_count = 0;

  static const json::RecordInfo& json_record();
  bool operator==(const OutputResponse&) const = default;
};

struct SendSignalResponse {
  bool success = false;

  static const json::RecordInfo& json_record();
  bool operator==(const SendSignalResponse&) const = default;
};

struct ListProcessesResponse {
  std::vector<ProcessInfo> processes;

  static const json::RecordInfo& json_record();
  bool operator==(const ListProcessesResponse&) const = default;
};

struct HealthResponse {
  bool healthy = false;

  static const json::RecordInfo& json_record();
  bool operator==(const HealthResponse&) const = default;
};

struct DaemonInfo {
  std::string version;
  std::int64_t uptime_secs = 0;
  std::int64_t running_processes = 0;
  std::int64_t total_processes = 0;

  static const json::RecordInfo& json_record();
  bool operator==(const DaemonInfo&) const = default;
};

struct DirectoryEntry {
  std::string name;
  bool is_dir = false;
  std::optional<std::int64_t> size;
  json::Value modified_at;

  static const json::RecordInfo& json_record();
  bool operator==(const DirectoryEntry&) const = default;
};

struct ListDirectoryResponse {
  std::string path;
  std::vector<DirectoryEntry> entries;

  static const json::RecordInfo& json_record();
  bool operator==(const ListDirectoryResponse&) const = default;
};

}  // namespace corvinthal::sandboxes
