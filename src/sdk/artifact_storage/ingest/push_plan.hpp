#pragma once
// The pure decisions of a push between chunking and uploading: which paths
// it accepts, which hashes it asks about, which files travel whole under
// which token, and the figures it reports. Nothing here sends or reads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Whether the push asks the service about the file's chunks: it has
// content and is at least `small_file_max_bytes` long (any length when that
// is 0). Smaller files are sent whole whatever the service holds, so asking
// about them is wasted.
bool queried(const ChunkedSource& file, std::uint64_t small_file_max_bytes);

// The sorted, distinct hashes of the queried files.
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

// The plan grown one file at a time. Files of one blob id must be
// considered in push order, so that the first of them owns the token; a
// queried file only once the service said which of its chunks it lacks.
// Files of different sizes never share a blob id, so the small files and
// the queried ones may each be taken in their own order.
class WholeFilePlanner {
 public:
  WholeFilePlanner(std::size_t files, std::uint64_t small_file_max_bytes);
  // True when file `index` is the owner of a new token: it uploads.
  bool consider(std::size_t index, const ChunkedSource& file, const ChunkHashSet& missing);
  const WholeFilePlan& plan() const noexcept { return plan_; }
  WholeFilePlan take() { return std::move(plan_); }

 private:
  std::uint64_t small_file_max_;
  WholeFilePlan plan_;
  std::unordered_map<std::string, std::size_t> owner_of_;  // blob id -> owning file
};

WholeFilePlan plan_whole_files(const std::vector<ChunkedSource>& files, const ChunkHashSet& missing,
                               std::uint64_t small_file_max_bytes);

// What the plan callback sees of each file.
std::vector<PlannedFile> to_upload_record(const std::vector<ChunkedSource>& files);
// The chunk lists of the files that were chunked and carry content.
std::vector<std::pair<std::string, std::vector<Chunk>>> select_upload_entries(const std::vector<ChunkedSource>& files);

}  // namespace corvinthal::artifact_storage::ingest
