#pragma once
// A local worktree pushed whole as one commit of a branch, with the push's
// summary as JSON: what CloudApiClient.push_git_worktree runs.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sdk/artifact_storage/ingest/push.hpp"
#include "sdk/artifact_storage/storage_client.hpp"

namespace corvinthal::artifact_storage::ingest {

// Body limit of the worktree push's chunk bodies and packs.
inline constexpr std::uint64_t kWorktreeUploadBodyLimit = 48u << 20;

// The repository credential, the walk of `root` (ignore rules honoured),
// then one push of every file found under `idempotency_key` (a fresh one
// when absent) and neither progress nor plan callbacks. A worktree with nothing to push is
// SdkError::Client "no files found under the Git worktree", before any
// request but the credential's.
asio::awaitable<SdkResult<std::string>> push_git_worktree_body(const ArtifactStorageClient& client,
                                                               std::string project, std::string repo,
                                                               std::string root, std::string branch,
                                                               std::string message,
                                                               std::optional<std::string> expect_oid,
                                                               std::optional<std::string> idempotency_key = {},
                                                               IngestRetryWaits waits = {});

// {"commit","tree","ref_name","created","files","bytes_total",
// "chunks_total","chunks_uploaded","bytes_uploaded","file_blob_oids":[[path,
// oid],...]} and "checkpoint" last, only when the push ended in one.
std::string push_result_json(const PushResult& result);

}  // namespace corvinthal::artifact_storage::ingest
