/*
 * Runs a whole push through one ingest session in a fixed order: check paths and options, open the
 * session, chunk every source, plan, ask which chunks are missing, assign file tokens, upload,
 * then commit or checkpoint and fill in the result. The session answer supplies what the later
 * steps read: the chunking sizes, the query batch size, the feature names and the small-file
 * limit. The chunked sources are frozen into one shared, read-only vector that every upload reads.
 * Each step's error returns at once through the try macros, so nothing later runs after a failure.
 */
#include "sdk/artifact_storage/ingest/push.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "sdk/artifact_storage/ingest/commit_request.hpp"
#include "sdk/artifact_storage/ingest/ingest_session.hpp"
#include "sdk/artifact_storage/ingest/push_chunking.hpp"
#include "sdk/artifact_storage/ingest/push_plan.hpp"
#include "sdk/artifact_storage/ingest/uploads.hpp"
#include "sdk/core/async/in_flight.hpp"
#include "sdk/core/json/text.hpp"

namespace corvinthal::artifact_storage::ingest {

namespace {

// Stage 7.2: owners not sent in batches travel as chunk bodies under their
// tokens, a few files at a time.
asio::awaitable<SdkResult<void>> upload_whole_files(const IngestSession& session, const SharedSources& files,
                                                    const WholeFilePlan& plan, const std::vector<std::size_t>& owners,
                                                    std::uint64_t limit, UploadCounts& uploaded,
                                                    const ProgressCallback& progress) {
  // At most kFileUploadsInFlight file uploads run together; make_room waits until a slot frees and
  // passes each finished upload's counts to done, and drain waits for the rest.
  InFlightSet<UploadCounts> set(kFileUploadsInFlight);
  auto done = [&](const UploadCounts& c) {
    // Counts are added in the order uploads finish, so each progress report carries running
    // totals.
    uploaded += c;
    report_progress(progress, progress::Uploaded{uploaded.chunks, uploaded.bytes});
  };
  for (std::size_t i : owners) {
    CVT_CO_TRY(co_await set.make_room(done));
    set.start(upload_file_chunks(session, files, i, *plan.tokens[i], limit));
  }
  co_return co_await set.drain(done);
}

}  // namespace

asio::awaitable<SdkResult<PushResult>> push(const ArtifactStorageClient& client, std::string project,
                                            std::string repo, GitCredential credential,
                                            std::vector<PushSource> sources, PushOptions options,
                                            IngestRetryWaits waits) {
  // -- 1: checks, before anything is sent ----------------------------------------------
  if (options.path_prefix) {
    // Each path must be canonical before it is joined; with prefix "assets", the path "a/b.bin"
    // becomes "assets/a/b.bin". Without a prefix the paths are left as given.
    CVT_CO_TRY(canonical_repo_path(*options.path_prefix, "path prefix"));
    for (PushSource& s : sources) {
      CVT_CO_TRY(canonical_repo_path(s.path, "push path"));
      s.path = fmt::format("{}/{}", *options.path_prefix, s.path);
    }
  }
  CVT_CO_TRY(check_workspace_options(options));
  // Also refuses a snapshot workspace id that would address another
  // resource, before any upload rather than after all of them.
  CVT_CO_TRY_ASSIGN(const std::string commit_path, commit_suffix(options.workspace_snapshot));

  // -- 2: session ----------------------------------------------------------------------
  auto opened = co_await open_ingest_session(client, project, repo, credential, waits);
  CVT_CO_TRY_ASSIGN(IngestSessionWire wire, std::move(opened));
  // project, repo and credential are moved into the session here, and later steps reach them only
  // through it.
  const IngestSession session{client, std::move(project), std::move(repo), std::move(credential),
                              wire.session_id, waits};
  const ProgressCallback& progress = options.progress;

  // -- 3: chunking -----------------------------------------------------------------------
  auto chunked = co_await chunk_sources(std::move(sources), wire, progress);
  CVT_CO_TRY_ASSIGN(std::vector<ChunkedSource> planned, std::move(chunked));
  // Shared and const, so uploads running at the same time can all hold the same chunked sources.
  const SharedSources files = std::make_shared<const std::vector<ChunkedSource>>(std::move(planned));

  // -- 4: plan ---------------------------------------------------------------------------
  const bool any_known = std::any_of(files->begin(), files->end(), [](const ChunkedSource& f) { return f.known_oid; });
  // Files given by known oid need the "oid_files" feature; without it the push is refused before
  // any upload.
  if (any_known && !wire.has_feature("oid_files"))
    co_return fail(SdkError::client(
        "this artifact-storage server does not support known-oid file references (`oid_files` capability "
        "missing); re-push the content instead"));
  // plan_callback may be absent or hold an empty function, so both are checked before it is
  // called.
  if (options.plan_callback && *options.plan_callback) (*options.plan_callback)(to_upload_record(*files));
  PushResult result;
  result.files = files->size();
  result.bytes_total = sum_chunk_sizes(*files);
  std::uint64_t chunk_count = 0;
  // chunk_count counts every chunk of every file for progress, while chunks_total counts each
  // distinct chunk once, so repeated content makes the first larger.
  for (const ChunkedSource& f : *files) chunk_count += f.chunks.size();
  report_progress(progress, progress::Chunked{result.files, chunk_count, result.bytes_total});
  result.chunks_total = distinct_chunk_count(*files);

  // -- 5: missing chunks -----------------------------------------------------------------
  const std::vector<ChunkHash> asked = hashes_to_query(*files, wire.small_file_max_bytes);
  ChunkHashSet missing;
  // With nothing to ask, no query is sent and missing stays empty.
  if (!asked.empty()) {
    auto found = co_await session.find_missing(asked, wire.max_hashes_per_query);
    CVT_CO_TRY_ASSIGN(missing, std::move(found));
  }
  report_progress(progress, progress::MissingKnown{missing.size(), asked.size()});

  // -- 6: file tokens --------------------------------------------------------------------
  const WholeFilePlan plan = plan_whole_files(*files, missing, wire.small_file_max_bytes);

  // -- 7: uploads ------------------------------------------------------------------------
  UploadCounts uploaded;
  std::vector<BatchFile> batched;
  std::vector<std::size_t> bodies;
  for (std::size_t i : plan.owners) {
    // Only a file strictly smaller than small_file_max_bytes is batched: with a limit of 1000, a
    // 1000-byte file goes as chunk bodies.
    if (wire.batching() && content_size((*files)[i]) < wire.small_file_max_bytes)
      batched.push_back(BatchFile{i, *plan.tokens[i]});
    else
      bodies.push_back(i);
  }
  if (!batched.empty()) {
    auto on_batch = [&](const UploadCounts& c) {
      uploaded += c;
      report_progress(progress, progress::Uploaded{uploaded.chunks, uploaded.bytes});
    };
    CVT_CO_TRY(co_await upload_file_batches(session, files, std::move(batched), wire.max_batch_files, on_batch));
  }
  CVT_CO_TRY(co_await upload_whole_files(session, files, plan, bodies, options.upload_body_limit, uploaded, progress));
  // From here only the remaining chunk hashes are needed, so the missing set is cleared to free
  // its memory.
  ChunkHashSet remaining = collect_chunk_hashes(*files, plan.marked, missing);
  missing = {};
  if (!remaining.empty()) {
    const MissingUpload up{remaining, uploaded, progress, options.upload_body_limit};
    // Staged packs are tried first; false means staging was not used, and the chunks then go up as
    // chunk bodies.
    CVT_CO_TRY_ASSIGN(bool staged, co_await upload_missing_staged_packs(session, files, up));
    if (!staged) CVT_CO_TRY(co_await upload_missing_chunk_bodies(session, files, up));
  }
  result.chunks_uploaded = uploaded.chunks;
  result.bytes_uploaded = uploaded.bytes;

  // -- 8: commit or checkpoint -----------------------------------------------------------
  std::vector<CommitFileEntry> entries =
      build_commit_entries(*files, plan.tokens, {wire.has_feature("token_commits"), wire.small_file_max_bytes});
  if (options.workspace_checkpoint) {
    const WorkspaceCheckpointOptions& cp = *options.workspace_checkpoint;
    const WorkspaceCheckpointRequest request = checkpoint_request(cp, *options.base, wire.session_id, std::move(entries));
    auto answered = co_await send_workspace_checkpoint(session, request, cp.workspace_id);
    CVT_CO_TRY_ASSIGN(WorkspaceCheckpointResponse answer, std::move(answered));
    result.commit = answer.snapshot_tip;
    result.tree = answer.tree;
    result.ref_name = answer.ref_name;
    result.checkpoint = std::move(answer);
  } else {
    report_progress(progress, progress::Committing{entries.size()});
    CommitBody body;
    // A workspace snapshot commit carries no branch.
    if (!options.workspace_snapshot) body.branch = options.branch;
    body.message = options.message;
    body.session_id = wire.session_id;
    body.files = std::move(entries);
    body.base = options.base;
    body.expect_oid = options.expect_oid;
    // A key from the caller is reused as given; otherwise a new one is generated for this push.
    std::string key = options.idempotency_key ? *options.idempotency_key : new_idempotency_key();
    auto committed = co_await send_commit(session, commit_path, std::move(key), json::encode(body), progress);
    CVT_CO_TRY_ASSIGN(CommitOutcome outcome, std::move(committed));
    result.commit = std::move(outcome.commit);
    result.tree = std::move(outcome.tree);
    result.ref_name = std::move(outcome.ref_name);
    result.created = outcome.created;
  }

  // -- 9: result -------------------------------------------------------------------------
  result.file_blob_oids.reserve(files->size());
  // One pair per file, in the order of the chunked sources.
  for (const ChunkedSource& f : *files) result.file_blob_oids.emplace_back(f.path, f.blob_oid);
  // Chunk lists are gathered only when the caller asks for them.
  if (options.collect_chunk_lists) result.chunk_lists = select_upload_entries(*files);
  co_return result;
}

}  // namespace corvinthal::artifact_storage::ingest
