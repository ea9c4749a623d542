#pragma once
// A sandbox's log records and the processes seen in them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/core/error.hpp"
#include "sdk/core/json/types.hpp"
#include "sdk/core/json/union.hpp"
#include "sdk/core/http/url.hpp"

namespace corvinthal::sandboxes {

// In this order; a query carries the position plus one ("1" for trace).
enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error, Fatal };
std::string_view log_level_name(LogLevel level);
const json::UnionInfo& json_enum(LogLevel);

struct GetSandboxLogsRequest {
  std::string sandbox_id;
  std::vector<LogLevel> levels;
  std::vector<std::string> process_ids;
  std::optional<std::string> next_token;
  std::optional<std::uint64_t> head;
  std::optional<std::uint64_t> tail;
  std::optional<std::string> body;

  bool operator==(const GetSandboxLogsRequest&) const = default;

  static const json::RecordInfo& json_record();
};

struct SandboxLogSignal {
  std::uint64_t timestamp = 0;
  json::Uuid uuid;
  std::string namespace_;  // "namespace"
  std::string application;
  std::optional<std::string> sandbox_id;  // "sandboxId"
  std::vector<std::pair<std::string, std::string>> resource_attributes;
  std::string body;
  std::string log_attributes;  // JSON text, passed on as a string
  std::vector<std::string> allocations;
  std::vector<std::string> function_runs;
  std::optional<std::int8_t> level;
  std::optional<std::int8_t> retention;

  bool operator==(const SandboxLogSignal&) const = default;

  static const json::RecordInfo& json_record();
};

struct SandboxLogsResponse {
  std::vector<SandboxLogSignal> logs;
  std::optional<std::string> next_token;  // "nextToken"

  static const json::RecordInfo& json_record();
};

struct SandboxProcessLogFilter {
  std::string process_id;
  std::string process_pid;
  std::string process_command;
  std::string process_managed_id;
  std::string process_managed_name;
  std::int64_t first_seen = 0;
  std::int64_t last_seen = 0;
  std::uint64_t log_count = 0;

  bool operator==(const SandboxProcessLogFilter&) const = default;

  static const json::RecordInfo& json_record();
};

struct SandboxProcessLogFiltersResponse {
  std::vector<SandboxProcessLogFilter> processes;

  static const json::RecordInfo& json_record();
};

// Request-JSON reader (see request_records.hpp for its error).
SdkResult<GetSandboxLogsRequest> parse_logs_request(std::string_view request_json);

// level..., processId..., nextToken, head, tail, body.
url::QueryPairs logs_query_pairs(const GetSandboxLogsRequest& request);

}  // namespace corvinthal::sandboxes
