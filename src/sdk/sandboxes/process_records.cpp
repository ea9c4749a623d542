/*
 * Defines the JSON tables for the daemon's process descriptions: four enumerations mapped to their
 * wire strings and five record types. ProcessInfo nests ProcessManagedInfo, which in turn nests
 * RestartPolicyConfig, ProcessHealthCheck and SupervisedProcessExit. Each table is built once in a
 * function-local static, and the five record tables are also primed when the module loads.
 */
#include "sdk/sandboxes/process_records.hpp"


namespace corvinthal::sandboxes {

const json::UnionInfo& json_enum(ManagedProcessStatus) {
  // The strings follow the enumerator order: starting for Starting, running for Running,
  // backing_off for BackingOff and stopped for Stopped.
  static const json::UnionInfo& info = json::enumeration<ManagedProcessStatus>(
      "ManagedProcessStatus", {"starting", "running", "backing_off", "stopped"});
  return info;
}

const json::UnionInfo& json_enum(HealthStatus) {
  // The order matches HealthStatus, so disabled, starting, healthy and unhealthy stand for
  // Disabled through Unhealthy.
  static const json::UnionInfo& info = json::enumeration<HealthStatus>(
      "HealthStatus", {"disabled", "starting", "healthy", "unhealthy"});
  return info;
}

const json::UnionInfo& json_enum(RestartPolicy) {
  static const json::UnionInfo& info =
      json::enumeration<RestartPolicy>("RestartPolicy", {"never", "on_failure", "always"});
  return info;
}

const json::UnionInfo& json_enum(HealthCheckType) {
  static const json::UnionInfo& info =
      json::enumeration<HealthCheckType>("HealthCheckType", {"http", "tcp"});
  return info;
}

const json::RecordInfo& RestartPolicyConfig::json_record() {
  using R = RestartPolicyConfig;
  // Every field is defaulted, so an empty object reads as on_failure with max_restarts unset and
  // backoff values of 500 ms and 30000 ms, taken from the struct's initializers.
  static const json::RecordInfo& info = json::record<R>("struct RestartPolicyConfig")
                                           .field<&R::policy>("policy").defaulted()
                                           .field<&R::max_restarts>("max_restarts").defaulted()
                                           .field<&R::initial_backoff_ms>("initial_backoff_ms").defaulted()
                                           .field<&R::max_backoff_ms>("max_backoff_ms").defaulted()
                                           .build();
  return info;
}

const json::RecordInfo& ProcessHealthCheck::json_record() {
  using R = ProcessHealthCheck;
  // Only type and port must be present. A missing path stays unset, and the timings fall back to a
  // 5000 ms initial delay, a 1000 ms interval, a 500 ms timeout and a failure threshold of 3.
  static const json::RecordInfo& info = json::record<R>("struct ProcessHealthCheck")
                                           .field<&R::type>("type")
                                           .field<&R::port>("port")
                                           .field<&R::path>("path").defaulted()
                                           .field<&R::initial_delay_ms>("initial_delay_ms").defaulted()
                                           .field<&R::interval_ms>("interval_ms").defaulted()
                                           .field<&R::timeout_ms>("timeout_ms").defaulted()
                                           .field<&R::failure_threshold>("failure_threshold").defaulted()
                                           .build();
  return info;
}

const json::RecordInfo& SupervisedProcessExit::json_record() {
  using R = SupervisedProcessExit;
  // ended_at must be present, while the exit code, signal and oom flag may each be missing.
  static const json::RecordInfo& info = json::record<R>("struct SupervisedProcessExit")
                                           .field<&R::exit_code>("exit_code").defaulted()
                                           .field<&R::signal>("signal").defaulted()
                                           .field<&R::oom_killed>("oom_killed").defaulted()
                                           .field<&R::ended_at>("ended_at")
                                           .build();
  return info;
}

const json::RecordInfo& ProcessManagedInfo::json_record() {
  using R = ProcessManagedInfo;
  // name, health_check, last_exit, last_error and next_restart_at may be missing. status,
  // restart_count, restart, health_status and consecutive_health_failures must be present.
  static const json::RecordInfo& info =
      json::record<R>("struct ProcessManagedInfo")
          .field<&R::id>("id")
          .field<&R::name>("name").defaulted()
          .field<&R::status>("status")
          .field<&R::restart_count>("restart_count")
          .field<&R::restart>("restart")
          .field<&R::health_check>("health_check").defaulted()
          .field<&R::health_status>("health_status")
          .field<&R::consecutive_health_failures>("consecutive_health_failures")
          .field<&R::last_exit>("last_exit").defaulted()
          .field<&R::last_error>("last_error").defaulted()
          .field<&R::next_restart_at>("next_restart_at").defaulted()
          .build();
  return info;
}

const json::RecordInfo& ProcessInfo::json_record() {
  using R = ProcessInfo;
  // pid, status, command and started_at must be present. handle, exit details, stdin_writable,
  // args, ended_at and managed may be missing and keep their defaults.
  static const json::RecordInfo& info = json::record<R>("struct ProcessInfo")
                                           .field<&R::handle>("handle").defaulted()
                                           .field<&R::pid>("pid")
                                           .field<&R::status>("status")
                                           .field<&R::exit_code>("exit_code").defaulted()
                                           .field<&R::signal>("signal").defaulted()
                                           .field<&R::oom_killed>("oom_killed").defaulted()
                                           .field<&R::stdin_writable>("stdin_writable").defaulted()
                                           .field<&R::command>("command")
                                           .field<&R::args>("args").defaulted()
                                           .field<&R::started_at>("started_at")
                                           .field<&R::ended_at>("ended_at").defaulted()
                                           .field<&R::managed>("managed").defaulted()
                                           .build();
  return info;
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)RestartPolicyConfig::json_record();
  (void)ProcessHealthCheck::json_record();
  (void)SupervisedProcessExit::json_record();
  (void)ProcessManagedInfo::json_record();
  (void)ProcessInfo::json_record();
});

}  // namespace corvinthal::sandboxes
