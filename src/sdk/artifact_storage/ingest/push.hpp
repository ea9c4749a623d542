#pragma once
// The push: a list of files written into a repository as one new commit
// (or into a workspace as a snapshot or checkpoint), uploading only what
// the service lacks. Its stages run in order on the calling task: checks,
// session, chunking (on the blocking pool), plan, missing-chunk queries,
// file tokens, uploads, commit or checkpoint, result.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/artifact_storage/credentials.hpp"
#include "sdk/artifact_storage/ingest/chunk.hpp"
#include "sdk/artifact_storage/ingest/ingest_retry.hpp"
#include "sdk/artifact_storage/ingest/push_options.hpp"
#include "sdk/artifact_storage/ingest/push_source.hpp"
#include "sdk/artifact_storage/ingest/workspace_checkpoint.hpp"
#include "sdk/artifact_storage/storage_client.hpp"

namespace corvinthal::artifact_storage::ingest {

struct PushResult {
  std::string commit;  // a checkpoint's snapshot tip
  std::string tree;
  std::string ref_name;
  bool created = false;
  std::uint64_t files = 0;
  std::uint64_t bytes_total = 0;      // every chunk length of every file
  std::uint64_t chunks_total = 0;     // distinct chunk hashes
  std::uint64_t chunks_uploaded = 0;  // in batches, bodies and packs
  std::uint64_t bytes_uploaded = 0;   // raw bytes of those
  std::vector<std::pair<std::string, std::string>> file_blob_oids;  // (path, blob id), push order
  std::vector<std::pair<std::string, std::vector<Chunk>>> chunk_lists;  // with collect_chunk_lists
  std::optional<WorkspaceCheckpointResponse> checkpoint;
};

// `credential` is the repository's (ArtifactStorageClient::repo_credential).
// Every failure ends the push with one error; what was uploaded stays on the
// service, and the ingest session is left for it to expire. The commit is
// sent with one idempotency key for all its attempts. `waits` are the
// ingest retries' and the commit job wait's sleeps (tests replace them).
asio::awaitable<SdkResult<PushResult>> push(const ArtifactStorageClient& client, std::string project,
                                            std::string repo, GitCredential credential,
                                            std::vector<PushSource> sources, PushOptions options,
                                            IngestRetryWaits waits = {});

}  // namespace corvinthal::artifact_storage::ingest
