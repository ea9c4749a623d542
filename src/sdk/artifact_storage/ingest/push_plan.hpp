#pragma once
// The pure decisions of a push between chunking and uploading: which paths
// it accepts, which hashes it asks about, which files travel whole under
// which token, and the figures it reports. Nothing here sends or reads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/artifact_storage/ingest/chunking.hpp"
#include "sdk/artifact_storage/ingest/push_options.hpp"
#include "sdk/core/error.hpp"

namespace corvinthal::artifact_storage::ingest {

// Not empty, no leading or trailing "/", every "/"-separated component
// non-empty, not "." or "..", without NUL. SdkError::Client "{label} must be
// a canonical repository-relative path, got {quoted path}" otherwise.
SdkResult<void> canonical_repo_path(std::string_view path, std::string_view label);

// The chunking tasks a push runs at once: the processors, at most 8; 4 when
// their number is unknown.
std::size_t chunk_task_limit();

std::uint64_t content_size(const ChunkedSource& file);
// The sum of every chunk length of every file.
std::uint64_t sum_chunk_sizes(const std::vector<ChunkedSource>& files);
// The number of distinct chunk hashes among the files.
std::uint64_t distinct_chunk_count(const std::vector<ChunkedSource>& files);

// The sorted, distinct hashes of the files of at least
// `small_file_max_bytes` (of all files when it is 0): small files are sent
// whole whatever the service holds, so asking about them is wasted.
std::vector<ChunkHash> hashes_to_query(const std::vector<ChunkedSource>& files, std::uint64_t small_file_max_bytes);

// Which files are uploaded whole. A file is marked when it has content
// (neither deleted nor known, at least one chunk, not resumed from known
// chunks) and is either small or at least half missing; the first marked
// file of each blob id owns the token that every later one shares.
struct WholeFilePlan {
  std::vector<bool> marked;                      // per file
  std::vector<std::optional<std::string>> tokens;  // per file, marked ones only
  std::vector<std::size_t> owners;               // files that upload, in order
};
WholeFilePlan plan_whole_files(const std::vector<ChunkedSource>& files, const ChunkHashSet& missing,
                               std::uint64_t small_file_max_bytes);

// What the plan callback sees of each file.
std::vector<PlannedFile> to_upload_record(const std::vector<ChunkedSource>& files);
// The chunk lists of the files that were chunked and carry content.
std::vector<std::pair<std::string, std::vector<Chunk>>> select_upload_entries(const std::vector<ChunkedSource>& files);

}  // namespace corvinthal::artifact_storage::ingest
