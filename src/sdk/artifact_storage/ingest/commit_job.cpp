/*
 * Builds the request path for a commit job and reads the job's status with one GET.
 * commit_job_suffix checks the job id and adds the long-poll query when a generation is given.
 * get_commit_job builds the repository request, sends it once through the client without retrying,
 * and decodes the body as a CommitJobStatus.
 */
#include "sdk/artifact_storage/ingest/commit_job.hpp"

#include <fmt/format.h>

#include "sdk/artifact_storage/json_body.hpp"

namespace corvinthal::artifact_storage::ingest {

SdkResult<std::string> commit_job_suffix(std::string_view job_id,
                                         std::optional<std::uint64_t> wait_generation) {
  CVT_TRY_ASSIGN(std::string job, url::path_segment("job id", job_id));
  // With no generation the job is read at once, e.g. "commits/jobs/abc"; with generation 7 the
  // suffix becomes "commits/jobs/abc?wait_generation=7&timeout_ms=25000".
  if (!wait_generation) return fmt::format("commits/jobs/{}", job);
  return fmt::format("commits/jobs/{}?wait_generation={}&timeout_ms={}", job, *wait_generation,
                     kCommitJobWaitMs);
}

asio::awaitable<SdkResult<CommitJobStatus>> get_commit_job(const ArtifactStorageClient& client,
                                                           GitCredential credential, std::string project,
                                                           std::string repo, std::string job_id,
                                                           std::optional<std::uint64_t> wait_generation) {
  CVT_CO_TRY_ASSIGN(std::string suffix, commit_job_suffix(job_id, wait_generation));
  CVT_CO_TRY_ASSIGN(PreparedRequest prepared,
                    client.repo_request(Method::Get, project, repo, suffix, credential.git_username,
                                        credential.token.view()));
  // A long poll gets 35 s, which is 10 s past the server's 25 s hold, so a held answer comes back
  // before the client gives up; a plain read gets 30 s.
  prepared.builder.timeout(wait_generation ? kCommitJobPollTimeout : kCommitJobTimeout);
  CVT_CO_TRY_ASSIGN(Response response, co_await client.send_once(std::move(prepared.builder)));
  co_return co_await decode_json_body<CommitJobStatus>(std::move(response));
}

}  // namespace corvinthal::artifact_storage::ingest
