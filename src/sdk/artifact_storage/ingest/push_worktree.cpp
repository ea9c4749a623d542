/*
 * Runs a worktree push from start to finish and renders its result as JSON. push_git_worktree_body
 * fetches the repository credential, checks the repo name, walks the worktree into sources and
 * fills PushOptions with the worktree body limit. It then hands everything to push.
 * push_result_json copies the PushResult into PushResultWire, whose registered field order sets
 * the JSON key order. The wire type's record table is registered as a primer so that it is built
 * when the module loads rather than on first use.
 */
#include "sdk/artifact_storage/ingest/push_worktree.hpp"

#include <utility>
#include <vector>

#include "sdk/artifact_storage/ingest/worktree_walk.hpp"
#include "sdk/core/json/json.hpp"

namespace corvinthal::artifact_storage::ingest {

namespace {

// The summary as written for Python: the result's figures, each blob id
// pair as a two-element array.
struct PushResultWire {
  std::string commit;
  std::string tree;
  std::string ref_name;
  bool created = false;
  std::uint64_t files = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t chunks_total = 0;
  std::uint64_t chunks_uploaded = 0;
  std::uint64_t bytes_uploaded = 0;
  // push_result_json fills each inner vector with exactly two strings, the path then the oid, so
  // each one encodes as a two-element array.
  std::vector<std::vector<std::string>> file_blob_oids;
  // Because of skip_if_none, the "checkpoint" key is left out entirely when the push did not end
  // in a checkpoint.
  std::optional<WorkspaceCheckpointResponse> checkpoint;

  static const json::RecordInfo& json_record() {
    using R = PushResultWire;
    // The function-local static builds the table once; every later call returns the same
    // reference.
    static const json::RecordInfo& info = json::record<R>("struct PushResult")
                                             .field<&R::commit>("commit")
                                             .field<&R::tree>("tree")
                                             .field<&R::ref_name>("ref_name")
                                             .field<&R::created>("created")
                                             .field<&R::files>("files")
                                             .field<&R::bytes_total>("bytes_total")
                                             .field<&R::chunks_total>("chunks_total")
                                             .field<&R::chunks_uploaded>("chunks_uploaded")
                                             .field<&R::bytes_uploaded>("bytes_uploaded")
                                             .field<&R::file_blob_oids>("file_blob_oids")
                                             .field<&R::checkpoint>("checkpoint").skip_if_none()
                                             .build();
    return info;
  }
};

}  // namespace

std::string push_result_json(const PushResult& r) {
  // Aggregate initialisation in field order; file_blob_oids starts empty here and is filled in the
  // loop below.
  PushResultWire w{r.commit,       r.tree,         r.ref_name,        r.created,        r.files,
                   r.bytes_total,  r.chunks_total, r.chunks_uploaded, r.bytes_uploaded, {},
                   r.checkpoint};
  w.file_blob_oids.reserve(r.file_blob_oids.size());
  for (const auto& [path, oid] : r.file_blob_oids) w.file_blob_oids.push_back({path, oid});
  return json::encode(w);
}

asio::awaitable<SdkResult<std::string>> push_git_worktree_body(const ArtifactStorageClient& client,
                                                               std::string project, std::string repo,
                                                               std::string root, std::string branch,
                                                               std::string message,
                                                               std::optional<std::string> expect_oid,
                                                               std::optional<std::string> idempotency_key,
                                                               IngestRetryWaits waits) {
  // The credential request comes first, so a bad repo name or an empty worktree fails only after
  // this one request.
  auto credential = co_await client.repo_credential(project, repo);
  CVT_CO_TRY_ASSIGN(GitCredential cred, std::move(credential));
  // A name no request could carry is refused before the worktree is walked.
  CVT_CO_TRY(check_repo_name(repo));
  std::vector<PushSource> sources;
  CVT_CO_TRY(walk_worktree(root, sources));
  // The walk may succeed with nothing found; this is refused before any push request is sent.
  if (sources.empty()) co_return fail(SdkError::client("no files found under the Git worktree"));
  PushOptions options;
  options.branch = std::move(branch);
  options.message = std::move(message);
  options.expect_oid = std::move(expect_oid);
  options.idempotency_key = std::move(idempotency_key);
  // Worktree pushes use the fixed 48 MiB body limit rather than the default one.
  options.upload_body_limit = kWorktreeUploadBodyLimit;
  auto pushed = co_await push(client, std::move(project), std::move(repo), std::move(cred), std::move(sources),
                              std::move(options), std::move(waits));
  CVT_CO_TRY_ASSIGN(PushResult result, std::move(pushed));
  // The JSON string is the body's only result; push failures return earlier through
  // CVT_CO_TRY_ASSIGN.
  co_return push_result_json(result);
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)PushResultWire::json_record();
});

}  // namespace corvinthal::artifact_storage::ingest
