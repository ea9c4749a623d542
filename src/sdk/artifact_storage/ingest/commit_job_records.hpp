#pragma once
// The job with which the service applies a commit, as the job status
// request reads it.

#include <cstdint>
#include <optional>
#include <string>

#include "sdk/core/json/json.hpp"

namespace corvinthal::artifact_storage::ingest {

struct CommitJobError {
  std::string kind;
  std::string message;
  // The server judged repeating the whole push safe.
  bool retryable = false;
  static const json::RecordInfo& json_record();
};

struct CommitJobReadBack {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  static const json::RecordInfo& json_record();
};

struct CommitJobStatus {
  std::string job_id;
  // "committed" and "failed" are final; any other value is a running job.
  std::string state;
  std::optional<std::uint64_t> generation;  // sent back to long-poll
  std::optional<std::string> poll_url;
  std::optional<std::string> phase;
  std::optional<CommitJobReadBack> read_back;
  std::optional<std::string> commit;
  std::optional<std::string> tree;
  std::optional<std::string> ref_name;
  std::optional<std::string> parent;
  std::optional<bool> created;
  std::optional<CommitJobError> error;

  bool committed() const noexcept { return state == "committed"; }
  bool failed() const noexcept { return state == "failed"; }
  bool finished() const noexcept { return committed() || failed(); }
  static const json::RecordInfo& json_record();
};

}  // namespace corvinthal::artifact_storage::ingest
