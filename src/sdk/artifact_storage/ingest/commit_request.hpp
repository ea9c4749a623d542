#pragma once
// The last step of a push that ends in a commit: the files of the new
// commit as the service reads them, the commit (or workspace snapshot)
// request, and the wait on the job that applies it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/artifact_storage/ingest/chunking.hpp"
#include "sdk/artifact_storage/ingest/commit_job_records.hpp"
#include "sdk/artifact_storage/ingest/ingest_session.hpp"
#include "sdk/artifact_storage/ingest/push_options.hpp"
#include "sdk/core/json/json.hpp"

namespace corvinthal::artifact_storage::ingest {

struct CommitChunk {
  std::string hash;  // 64 lowercase hex digits
  std::uint32_t size = 0;
  static const json::RecordInfo& json_record();
};

// One file of a commit, snapshot or checkpoint body. Exactly one of chunks,
// content (an empty file), a file token, an oid or delete says where its
// content comes from, except that a large file sent whole carries both its
// chunks and its token.
struct CommitFileEntry {
  std::string path;
  std::vector<CommitChunk> chunks;
  std::optional<std::string> content;
  std::optional<std::string> file_token;
  std::optional<std::string> oid;
  bool delete_ = false;
  std::optional<std::string> mode;  // octal digits: "100644"
  static const json::RecordInfo& json_record();
};

void write_commit_file_entry(std::string& out, const CommitFileEntry& entry);

// What the session says about the entries' form.
struct CommitEntryRules {
  bool token_commits = false;  // the session offers "token_commits"
  std::uint64_t small_file_max_bytes = 0;
};

// One entry per planned file, in order; tokens[i] is file i's token, if any.
std::vector<CommitFileEntry> build_commit_entries(const std::vector<ChunkedSource>& files,
                                                  const std::vector<std::optional<std::string>>& tokens,
                                                  CommitEntryRules rules);

struct CommitBody {
  std::optional<std::string> branch;  // never for a workspace snapshot
  std::string message;
  std::string session_id;
  std::vector<CommitFileEntry> files;
  std::optional<std::string> base;
  std::optional<std::string> expect_oid;
  static const json::RecordInfo& json_record();
};

// 16 random bytes from the thread's generator, as 32 lowercase hex digits.
std::string new_idempotency_key();

// "commits", or "workspaces/{id}/snapshots" with the id as one path segment.
SdkResult<std::string> commit_suffix(const std::optional<std::string>& workspace_snapshot);

inline constexpr std::chrono::seconds kCommitRequestTimeout{60};

// The poll interval and the last generation seen while a job runs: a job
// that moved on is asked again after 1 s with the interval back at 500 ms;
// one that did not is asked after the interval, which then doubles up to 2 s.
class CommitJobWait {
 public:
  explicit CommitJobWait(std::optional<std::uint64_t> accepted_generation)
      : last_(accepted_generation) {}

  std::optional<std::uint64_t> wait_generation() const noexcept { return last_; }
  // The sleep after a poll that found the job still running.
  std::chrono::milliseconds after_poll(std::optional<std::uint64_t> generation);

 private:
  std::optional<std::uint64_t> last_;
  std::chrono::milliseconds interval_{500};
};

// What a committed job made.
struct CommitOutcome {
  std::string commit;
  std::string tree;
  std::string ref_name;
  bool created = false;
};

// A final job status as the push's outcome: a failed job, or a committed
// one without its commit, tree or ref name, is SdkError::Client.
SdkResult<CommitOutcome> finish_commit_job(const CommitJobStatus& job);

// POSTs `body` to `suffix` under the ingest retries, every attempt with the
// same idempotency `key`, and, when the answer is a 202 job, waits for the
// job (long polls by generation, retried the same way) until it is
// committed or failed. CommitQueued, CommitPolled and Committed go to
// `progress`. The wait has no time limit of its own; cancelling the caller
// ends it at its next request or sleep.
asio::awaitable<SdkResult<CommitOutcome>> send_commit(const IngestSession& session, std::string suffix,
                                                      std::string key, std::string body,
                                                      const ProgressCallback& progress);

// Follows an accepted job until it ends.
asio::awaitable<SdkResult<CommitJobStatus>> wait_commit_job(const IngestSession& session,
                                                            const CommitJobStatus& accepted,
                                                            const ProgressCallback& progress);

}  // namespace corvinthal::artifact_storage::ingest
