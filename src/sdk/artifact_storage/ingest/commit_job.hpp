#pragma once
// Reading the job that applies a commit, plainly or as a long poll.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sdk/artifact_storage/credentials.hpp"
#include "sdk/artifact_storage/ingest/commit_job_records.hpp"
#include "sdk/artifact_storage/storage_client.hpp"

namespace corvinthal::artifact_storage::ingest {

// The server holds a long poll this long; the request waits 10 s more.
inline constexpr std::uint64_t kCommitJobWaitMs = 25000;
inline constexpr std::chrono::seconds kCommitJobPollTimeout{35};
inline constexpr std::chrono::seconds kCommitJobTimeout{30};

// "commits/jobs/{job}", with "?wait_generation={g}&timeout_ms=25000" when a
// generation is given. The job id is one path segment: "", "." and ".." are
// refused.
SdkResult<std::string> commit_job_suffix(std::string_view job_id,
                                         std::optional<std::uint64_t> wait_generation);

// One GET of the job, sent once: the push and the Python method retry
// around it. Failures: the repository name's refusal before anything is
// sent, SdkError::Http for transport failures and the time limit, the
// status error of any non-2xx answer, "bad response body: {}".
asio::awaitable<SdkResult<CommitJobStatus>> get_commit_job(const ArtifactStorageClient& client,
                                                           GitCredential credential, std::string project,
                                                           std::string repo, std::string job_id,
                                                           std::optional<std::uint64_t> wait_generation);

}  // namespace corvinthal::artifact_storage::ingest
