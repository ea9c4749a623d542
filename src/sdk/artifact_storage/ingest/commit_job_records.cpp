/*
 * Describes the JSON form of the commit job's three records. Each json_record builds its field
 * table once, in a function-local static, and returns that same reference on every later call. The
 * primer at the end has all three tables built while the module loads.
 */
#include "sdk/artifact_storage/ingest/commit_job_records.hpp"

namespace corvinthal::artifact_storage::ingest {

const json::RecordInfo& CommitJobError::json_record() {
  // All three fields are marked defaulted. An error object that lacks kind, message or retryable
  // therefore still decodes, with an empty string or false in the missing field.
  static const json::RecordInfo& info = json::record<CommitJobError>("struct CommitJobError")
                                           .field<&CommitJobError::kind>("kind").defaulted()
                                           .field<&CommitJobError::message>("message").defaulted()
                                           .field<&CommitJobError::retryable>("retryable").defaulted()
                                           .build();
  return info;
}

const json::RecordInfo& CommitJobReadBack::json_record() {
  // Neither field is marked defaulted, unlike CommitJobError's, so a read_back object is described
  // with both done and total.
  static const json::RecordInfo& info = json::record<CommitJobReadBack>("struct CommitJobReadBack")
                                           .field<&CommitJobReadBack::done>("done")
                                           .field<&CommitJobReadBack::total>("total")
                                           .build();
  return info;
}

const json::RecordInfo& CommitJobStatus::json_record() {
  // No field here is marked defaulted. The read_back and error fields hold the CommitJobReadBack
  // and CommitJobError types whose records are built above.
  static const json::RecordInfo& info = json::record<CommitJobStatus>("struct CommitJobStatus")
                                           .field<&CommitJobStatus::job_id>("job_id")
                                           .field<&CommitJobStatus::state>("state")
                                           .field<&CommitJobStatus::generation>("generation")
                                           .field<&CommitJobStatus::poll_url>("poll_url")
                                           .field<&CommitJobStatus::phase>("phase")
                                           .field<&CommitJobStatus::read_back>("read_back")
                                           .field<&CommitJobStatus::commit>("commit")
                                           .field<&CommitJobStatus::tree>("tree")
                                           .field<&CommitJobStatus::ref_name>("ref_name")
                                           .field<&CommitJobStatus::parent>("parent")
                                           .field<&CommitJobStatus::created>("created")
                                           .field<&CommitJobStatus::error>("error")
                                           .build();
  return info;
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)CommitJobError::json_record();
  (void)CommitJobReadBack::json_record();
  (void)CommitJobStatus::json_record();
});

}  // namespace corvinthal::artifact_storage::ingest
