#pragma once
// Chunking and content hashes of push sources: one pass over a source's
// bytes gives its git blob id and its chunks (content-defined with FastCDC,
// or the whole content as one chunk), each named by its SHA-256.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sdk/artifact_storage/ingest/chunk.hpp"
#include "sdk/artifact_storage/ingest/push_source.hpp"
#include "sdk/core/encoding/digest.hpp"
#include "sdk/core/error.hpp"

namespace corvinthal::artifact_storage::ingest {

// The input of one chunking task, made by the push from one PushSource.
struct ChunkTask {
  std::string path;  // repository path, moved into the result
  SourceKind kind;
  std::optional<std::uint32_t> mode;
  // The ingest session's chunk sizes.
  std::uint64_t cdc_min_bytes = 0;
  std::uint64_t cdc_avg_bytes = 0;
  std::uint64_t cdc_max_bytes = 0;
  // Hash the content whole, as one chunk, instead of cutting it.
  bool whole = false;
};

struct ChunkedSource {
  std::string path;
  std::vector<Chunk> chunks;  // in content order; lengths add up to the size
  std::string blob_oid;       // 40 lowercase hex digits; empty for PathWithChunks
  SourceKind kind;
  std::optional<std::uint32_t> mode;
  // Exclusion markers, set by the push: deletions and sources named by a
  // known blob id have no chunks to query or upload.
  bool deleted = false;
  bool known_oid = false;
  bool chunked = false;  // cut with FastCDC rather than hashed whole
};

// Reads the source once and returns its chunks and blob id. Blocking: runs
// as one task on the runtime's blocking pool.
//
// Failures: a file that cannot be opened, examined, positioned or (whole)
// read is SdkError::Io; a read failure while cutting, and a file whose size
// changed while it was read, are SdkError::Client "chunking failed: {}"; a
// KnownOid source is SdkError::Client "source kind carries no full byte
// stream to hash" (whole) or "... to chunk"; chunk sizes outside FastCDC's
// bounds are SdkError::Client "chunking task failed: assertion failed: ...";
// a whole content of 2^32 bytes or more (its one chunk's length would not
// fit) is SdkError::Client too.
SdkResult<ChunkedSource> chunk_source(ChunkTask task);

// A SHA-1 state that has absorbed the git blob header "blob {size}\0"; feed
// it the content and finish it to get the blob id.
digest::Sha1 git_blob_hasher(std::uint64_t size);

// The distinct hashes of `wanted` that the sources' chunks hold. Source i is
// looked at only when skip[i] is false (sources past the end of `skip` are
// not looked at) and neither of its exclusion markers is set.
ChunkHashSet collect_chunk_hashes(const std::vector<ChunkedSource>& sources,
                                  const std::vector<bool>& skip, const ChunkHashSet& wanted);

}  // namespace corvinthal::artifact_storage::ingest
