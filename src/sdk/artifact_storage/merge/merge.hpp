#pragma once
// Server-side merges and the conflict records of merge commits. Each is one
// request, sent once: no retry, time limit or idempotency key of its own.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sdk/artifact_storage/merge/merge_records.hpp"
#include "sdk/artifact_storage/storage_client.hpp"

namespace corvinthal::artifact_storage::merge {

// POST "merge" with the request as JSON. A 409 whose body is a report is a
// conflicted merge: that report is the result, as for a 2xx. Otherwise: the
// 409 with its body text, "bad response body: {}" for a 2xx that does not
// decode, the status error of any other answer; the repository credential
// and name errors before anything is sent.
asio::awaitable<SdkResult<MergeReport>> merge_repo(const ArtifactStorageClient& client, std::string project,
                                                   std::string repo, MergeRequest request);

// GET "commits/{commit}/conflicts", the commit as one path segment. A 404
// is no record (not an error); otherwise as merge_repo reads a non-409.
asio::awaitable<SdkResult<std::optional<MergeConflictRecord>>> commit_conflicts(
    const ArtifactStorageClient& client, std::string project, std::string repo, std::string commit);

// The JSON text handed to Python: every member in declared order, absent
// ones as null; "null" for no record.
std::string merge_report_json(const MergeReport& report);
std::string commit_conflicts_json(const std::optional<MergeConflictRecord>& record);

}  // namespace corvinthal::artifact_storage::merge
