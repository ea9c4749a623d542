/*
 * Ties each of the daemon's answer types to its JSON keys. Each json_record builds its table on
 * the first call and binds a function-local static reference to it, so later calls return that
 * same table. The registered primer calls all seven so that none is left to be built on first use
 * in some later thread.
 */
#include "sdk/sandboxes/proxy_records.hpp"

namespace corvinthal::sandboxes {

const json::RecordInfo& OutputResponse::json_record() {
  using R = OutputResponse;
  // The string names the record; each field<> pairs a member pointer with its JSON key.
  static const json::RecordInfo& info = json::record<R>("struct OutputResponse")
                                           .field<&R::pid>("pid")
                                           .field<&R::lines>("lines")
                                           .field<&R::line_count>("line_count")
                                           .build();
  // Later calls skip the builder and return the same reference.
  return info;
}

const json::RecordInfo& SendSignalResponse::json_record() {
  using R = SendSignalResponse;
  // A one-field record: an answer is {"success": bool}.
  static const json::RecordInfo& info =
      json::record<R>("struct SendSignalResponse").field<&R::success>("success").build();
  return info;
}

const json::RecordInfo& ListProcessesResponse::json_record() {
  using R = ListProcessesResponse;
  // processes is a list of ProcessInfo from process_records.hpp.
  static const json::RecordInfo& info =
      json::record<R>("struct ListProcessesResponse").field<&R::processes>("processes").build();
  return info;
}

const json::RecordInfo& HealthResponse::json_record() {
  using R = HealthResponse;
  static const json::RecordInfo& info =
      json::record<R>("struct HealthResponse").field<&R::healthy>("healthy").build();
  return info;
}

const json::RecordInfo& DaemonInfo::json_record() {
  using R = DaemonInfo;
  // The four keys are spelled the same as DaemonInfo's members; the three counts are int64.
  static const json::RecordInfo& info = json::record<R>("struct DaemonInfo")
                                           .field<&R::version>("version")
                                           .field<&R::uptime_secs>("uptime_secs")
                                           .field<&R::running_processes>("running_processes")
                                           .field<&R::total_processes>("total_processes")
                                           .build();
  return info;
}

const json::RecordInfo& DirectoryEntry::json_record() {
  using R = DirectoryEntry;
  // Only size and modified_at are marked defaulted(). modified_at is kept as a raw json::Value, so
  // its shape is not checked here.
  static const json::RecordInfo& info = json::record<R>("struct DirectoryEntry")
                                           .field<&R::name>("name")
                                           .field<&R::is_dir>("is_dir")
                                           .field<&R::size>("size").defaulted()
                                           .field<&R::modified_at>("modified_at").defaulted()
                                           .build();
  return info;
}

const json::RecordInfo& ListDirectoryResponse::json_record() {
  using R = ListDirectoryResponse;
  // entries holds DirectoryEntry values, the type described just above.
  static const json::RecordInfo& info = json::record<R>("struct ListDirectoryResponse")
                                           .field<&R::path>("path")
                                           .field<&R::entries>("entries")
                                           .build();
  return info;
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)OutputResponse::json_record();
  (void)SendSignalResponse::json_record();
  (void)ListProcessesResponse::json_record();
  (void)HealthResponse::json_record();
  (void)DaemonInfo::json_record();
  (void)DirectoryEntry::json_record();
  (void)ListDirectoryResponse::json_record();
});

}  // namespace corvinthal::sandboxes
