#pragma once
// The middle of a push, overlapped: chunking, the missing-chunk queries and
// the whole-file uploads (small-file batches and per-file bodies) run at
// once instead of one after another, so that a push of a large tree takes
// about as long as its slowest part rather than the sum of them.
//
// What travels is what the stages run one by one would send: the same
// tokens (the first file of each blob id owns it), the same batches (cut in
// push order), every queried hash asked once. Only the order of requests
// differs: a query goes out as soon as a full run of hashes is known, a
// batch as soon as it is cut, a file's bodies as soon as its hashes are
// answered. Progress events keep their order: the Uploaded events of uploads
// that end before the last answer are held until MissingKnown is reported.
// Consecutive small files go to chunking a run to a blocking task, read one
// after another, so that handing tiny files over does not cost more than
// reading them.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/artifact_storage/ingest/ingest_session.hpp"
#include "sdk/artifact_storage/ingest/push_options.hpp"
#include "sdk/artifact_storage/ingest/push_plan.hpp"
#include "sdk/artifact_storage/ingest/push_source.hpp"
#include "sdk/artifact_storage/ingest/uploads.hpp"

namespace corvinthal::artifact_storage::ingest {

// Whole-file uploads in flight at once, batches and per-file bodies
// together: each holds one body (16 MiB for a batch, the upload body limit
// for a file), which bounds the push's upload memory.
inline constexpr std::size_t kWholeUploadsInFlight = 4;

struct WholeFileOutcome {
  SharedSources files;   // the planned entries, in source order
  ChunkHashSet missing;  // the queried hashes the service lacks
  WholeFilePlan plan;    // marked files and their tokens
  UploadCounts uploaded;
};

// Chunks the sources (at most chunk_task_limit() at once), asks about the
// queried files' hashes in runs of the session's maximum, one query at a
// time, and uploads each token owner whole. Reports Chunking, calls the
// plan callback, reports Chunked, MissingKnown and Uploaded. Fails before
// any query or upload when a known object needs "oid_files" and the
// session lacks it. The first failure cancels everything in flight.
asio::awaitable<SdkResult<WholeFileOutcome>> chunk_query_and_upload_whole(const IngestSession& session,
                                                                          const IngestSessionWire& wire,
                                                                          std::vector<PushSource> sources,
                                                                          const PushOptions& options);

// The sources chunked as a push chunks them with the session's sizes, and
// nothing more: the chunking stage alone, as benchmarks measure it.
asio::awaitable<SdkResult<std::vector<ChunkedSource>>> chunk_sources_alone(const IngestSessionWire& wire,
                                                                           std::vector<PushSource> sources);

}  // namespace corvinthal::artifact_storage::ingest
