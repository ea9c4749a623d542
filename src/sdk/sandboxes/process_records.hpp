/*
 * Declares the process description types, the enumerations behind their status and policy fields,
 * and the json_enum overloads that give each enumeration its table of wire strings. ProcessInfo
 * carries an optional ProcessManagedInfo. That in turn holds the restart policy, an optional
 * health check and an optional last exit.
 */
#pragma once
// How the sandbox daemon describes a process: ProcessInfo, and for a
// supervised (managed) process its restart policy, health check, health
// state and last exit. Times and other daemon values pass through as JSON
// values, never interpreted.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/core/json/json.hpp"

namespace corvinthal::sandboxes {

// Each enumeration is read and written as the lowercase strings in its json_enum table, not as a
// number.
enum class ManagedProcessStatus : std::uint8_t { Starting, Running, BackingOff, Stopped };
enum class HealthStatus : std::uint8_t { Disabled, Starting, Healthy, Unhealthy };
enum class RestartPolicy : std::uint8_t { Never, OnFailure, Always };
enum class HealthCheckType : std::uint8_t { Http, Tcp };

const json::UnionInfo& json_enum(ManagedProcessStatus);
const json::UnionInfo& json_enum(HealthStatus);
const json::UnionInfo& json_enum(RestartPolicy);
const json::UnionInfo& json_enum(HealthCheckType);

struct RestartPolicyConfig {
  // Every field of this record is defaulted, so these initializers are the values an omitted field
  // reads as.
  RestartPolicy policy = RestartPolicy::OnFailure;
  std::optional<std::uint32_t> max_restarts;
  std::uint64_t initial_backoff_ms = 500;
  std::uint64_t max_backoff_ms = 30000;

  static const json::RecordInfo& json_record();
  bool operator==(const RestartPolicyConfig&) const = default;
};

struct ProcessHealthCheck {
  HealthCheckType type = HealthCheckType::Http;
  // The record requires port, so 0 appears only in a default-built struct.
  std::uint16_t port = 0;
  std::optional<std::string> path;
  std::uint64_t initial_delay_ms = 5000;
  std::uint64_t interval_ms = 1000;
  std::uint64_t timeout_ms = 500;
  std::uint32_t failure_threshold = 3;

  static const json::RecordInfo& json_record();
  bool operator==(const ProcessHealthCheck&) const = default;
};

struct SupervisedProcessExit {
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> signal;
  bool oom_killed = false;
  json::Value ended_at;

  static const json::RecordInfo& json_record();
  bool operator==(const SupervisedProcessExit&) const = default;
};

struct ProcessManagedInfo {
  std::string id;
  std::optional<std::string> name;
  ManagedProcessStatus status = ManagedProcessStatus::Starting;
  std::uint32_t restart_count = 0;
  RestartPolicyConfig restart;
  std::optional<ProcessHealthCheck> health_check;
  HealthStatus health_status = HealthStatus::Disabled;
  std::uint32_t consecutive_health_failures = 0;
  std::optional<SupervisedProcessExit> last_exit;
  std::optional<std::string> last_error;
  // Left as a default json::Value when the daemon omits it.
  json::Value next_restart_at;

  static const json::RecordInfo& json_record();
  bool operator==(const ProcessManagedInfo&) const = default;
};

struct ProcessInfo {
  // handle is optional and separate from pid, which is required.
  std::optional<std::int64_t> handle;
  std::int64_t pid = 0;
  std::string status;
  std::optional<std::int64_t> exit_code;
  std::optional<std::int64_t> signal;
  bool oom_killed = false;
  bool stdin_writable = false;
  std::string command;
  std::vector<std::string> args;
  json::Value started_at;
  json::Value ended_at;
  // Set only when the daemon sends a managed object.
  std::optional<ProcessManagedInfo> managed;

  static const json::RecordInfo& json_record();
  bool operator==(const ProcessInfo&) const = default;
};

}  // namespace corvinthal::sandboxes
