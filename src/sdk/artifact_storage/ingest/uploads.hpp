#pragma once
// The uploads of a push's content inside an open session: files whole under
// their tokens (chunk bodies with file positions, or small-file batches),
// and the remaining missing chunks (staged packs, or chunk bodies where the
// service has no staging). Each runs a bounded set of requests in flight;
// the first failure cancels the others and is returned.
//
// Sources are shared (the uploads in flight read them on the blocking pool
// and may outlive a caller that gave up), and are read, never changed.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/artifact_storage/ingest/chunking.hpp"
#include "sdk/artifact_storage/ingest/ingest_session.hpp"
#include "sdk/artifact_storage/ingest/push_options.hpp"

namespace corvinthal::artifact_storage::ingest {

using SharedSources = std::shared_ptr<const std::vector<ChunkedSource>>;

struct UploadCounts {
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;  // raw content bytes, never compressed ones

  UploadCounts& operator+=(const UploadCounts& o) {
    chunks += o.chunks;
    bytes += o.bytes;
    return *this;
  }
  bool operator==(const UploadCounts&) const = default;
};

inline constexpr std::size_t kMissingBodiesInFlight = 3;
inline constexpr std::size_t kStagedPacksInFlight = 3;
inline constexpr std::size_t kFileUploadsInFlight = 4;
inline constexpr std::size_t kBatchesInFlight = 4;

// -- whole files -------------------------------------------------------------------

// One file under its token: its chunks framed in order into bodies cut at
// `limit`, each sent after the previous one succeeded, with the file's size
// and the body's offset in the file. A file without chunks sends nothing.
asio::awaitable<SdkResult<UploadCounts>> upload_file_chunks(IngestSession session, SharedSources sources,
                                                            std::size_t file, std::string token,
                                                            std::uint64_t limit);

// One small-file batch: every file's entry (its token, size, chunk count and
// chunk frames) in one PUT of "files"; then every token sent must come back
// with the blob id the push computed.
struct BatchFile {
  std::size_t file = 0;  // index into the sources
  std::string token;
};
asio::awaitable<SdkResult<UploadCounts>> upload_file_batch(IngestSession session, SharedSources sources,
                                                           std::vector<BatchFile> files);

// The batches of `files` (push order), cut at 16 MiB or the session's file
// limit, up to 4 in flight; `on_batch` gets each finished batch's counts.
asio::awaitable<SdkResult<void>> upload_file_batches(const IngestSession& session, SharedSources sources,
                                                     std::vector<BatchFile> files, std::uint64_t max_batch_files,
                                                     std::function<void(const UploadCounts&)> on_batch);

// -- the remaining missing chunks ---------------------------------------------------

// What the missing-chunk uploads share with the push: the set of hashes
// still to send (each is removed as it is taken, so a repeated chunk travels
// once), the running counts, and the progress callback that hears
// Uploaded{counts} whenever a body or pack is handed over.
struct MissingUpload {
  ChunkHashSet& missing;
  UploadCounts& uploaded;
  const ProgressCallback& progress;
  std::uint64_t limit = 0;  // the push's upload_body_limit
};

// Chunk bodies without file positions, up to 3 in flight.
asio::awaitable<SdkResult<void>> upload_missing_chunk_bodies(const IngestSession& session,
                                                             SharedSources sources, MissingUpload upload);

// Staged packs, up to 3 in flight. The first slot is asked for before any
// pack is filled; when it is refused with 404 or 405 the service has no
// staging: the result is false and nothing was taken from the set.
asio::awaitable<SdkResult<bool>> upload_missing_staged_packs(const IngestSession& session,
                                                             SharedSources sources, MissingUpload upload);

// One closed pack: its bytes PUT to the slot's presigned URL (no credential,
// no trace header), then its manifest POSTed to "staged"; each retried.
asio::awaitable<SdkResult<void>> upload_staged_pack(IngestSession session, IngestStagingWire slot,
                                                    std::string bytes, std::vector<PackEntry> entries);

}  // namespace corvinthal::artifact_storage::ingest
