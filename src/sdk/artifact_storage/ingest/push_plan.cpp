/*
 * Implements the decisions a push makes between chunking and uploading: path checks, the chunking
 * task limit, size and chunk-count figures, the hashes to query and the whole-file plan.
 * hashes_to_query and plan_whole_files both skip deleted and known files and use the same
 * small_file_max_bytes threshold. A small file is therefore never asked about, yet it is marked
 * whenever it has chunks and was not resumed. The set of missing hashes that the query returns is
 * what plan_whole_files weighs against each larger file.
 */
#include "sdk/artifact_storage/ingest/push_plan.hpp"

#include <algorithm>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "sdk/core/json/text.hpp"

namespace corvinthal::artifact_storage::ingest {

SdkResult<void> canonical_repo_path(std::string_view path, std::string_view label) {
  bool ok = !path.empty() && path.front() != '/' && path.back() != '/';
  // Walks the components between slashes, with find's npos clamped to the size. For "a/b" the
  // parts are "a" (at 0..1) then "b" (at 2..3), and at becomes 4, which ends the loop. "a//b"
  // fails on its empty middle part.
  for (std::size_t at = 0; ok && at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    ok = !part.empty() && part != "." && part != ".." && part.find('\0') == std::string_view::npos;
    at = end + 1;
  }
  if (ok) return {};
  return fail(SdkError::client(
      fmt::format("{} must be a canonical repository-relative path, got {}", label, json::debug_quote(path))));
}

std::size_t chunk_task_limit() {
  const unsigned n = std::thread::hardware_concurrency();
  // For example, 16 processors give 8 tasks and 2 give 2.
  return n == 0 ? 4 : std::min<std::size_t>(n, 8);
}

// A file with no chunks has size 0, so it counts as small whenever the threshold is above 0.
std::uint64_t content_size(const ChunkedSource& file) {
  std::uint64_t size = 0;
  for (const Chunk& c : file.chunks) size += c.length;
  return size;
}

std::uint64_t sum_chunk_sizes(const std::vector<ChunkedSource>& files) {
  std::uint64_t total = 0;
  for (const ChunkedSource& f : files) total += content_size(f);
  return total;
}

namespace {

std::vector<ChunkHash> sorted_distinct(std::vector<ChunkHash> hashes) {
  // std::unique removes only adjacent repeats, so the sort must come first.
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes;
}

}  // namespace

std::uint64_t distinct_chunk_count(const std::vector<ChunkedSource>& files) {
  std::vector<ChunkHash> all;
  for (const ChunkedSource& f : files)
    for (const Chunk& c : f.chunks) all.push_back(c.hash);
  return sorted_distinct(std::move(all)).size();
}

std::vector<ChunkHash> hashes_to_query(const std::vector<ChunkedSource>& files, std::uint64_t small_file_max_bytes) {
  std::vector<ChunkHash> asked;
  for (const ChunkedSource& f : files) {
    // With a threshold of 0, size < 0 never holds, so every file that is neither deleted nor known
    // is asked about.
    if (f.deleted || f.known_oid || content_size(f) < small_file_max_bytes) continue;
    for (const Chunk& c : f.chunks) asked.push_back(c.hash);
  }
  return sorted_distinct(std::move(asked));
}

WholeFilePlan plan_whole_files(const std::vector<ChunkedSource>& files, const ChunkHashSet& missing,
                               std::uint64_t small_file_max_bytes) {
  WholeFilePlan plan;
  plan.marked.assign(files.size(), false);
  plan.tokens.assign(files.size(), std::nullopt);
  // The keys are views into files[i].blob_oid, so they stay valid only while `files` is alive,
  // which holds for the whole call.
  std::unordered_map<std::string_view, std::size_t> owner_of;  // blob id -> owning file
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ChunkedSource& f = files[i];
    // A file resumed after known chunks has no blob id of its own to key a
    // whole upload by.
    if (f.deleted || f.known_oid || f.chunks.empty() || std::holds_alternative<source::PathWithChunks>(f.kind))
      continue;
    const std::uint64_t size = content_size(f);
    std::uint64_t missing_bytes = 0;
    // missing_bytes is computed only for files at or above the threshold, because small files are
    // marked regardless.
    if (size >= small_file_max_bytes)
      for (const Chunk& c : f.chunks)
        if (missing.count(c.hash)) missing_bytes += c.length;
    // A large file travels whole when at least half its bytes are missing. For a 10 MiB file, 5
    // MiB missing gives 10 >= 10 and it is marked, while 4 MiB missing gives 8 < 10 and it is not.
    if (!(size < small_file_max_bytes || 2 * missing_bytes >= size)) continue;
    plan.marked[i] = true;
    // try_emplace keeps the first index for a blob id. If marked files 0 and 3 share an id, file 3
    // copies file 0's token and owners stays [0], so the content is uploaded once.
    auto [it, fresh] = owner_of.try_emplace(f.blob_oid, i);
    if (fresh) {
      plan.tokens[i] = file_token(i, f.chunks.front().hash);
      plan.owners.push_back(i);
    } else {
      plan.tokens[i] = plan.tokens[it->second];
    }
  }
  return plan;
}

std::vector<PlannedFile> to_upload_record(const std::vector<ChunkedSource>& files) {
  std::vector<PlannedFile> out;
  out.reserve(files.size());
  for (const ChunkedSource& f : files) {
    PlannedFile p;
    p.path = f.path;
    // Deleted files and files with an empty blob id leave blob_oid at its default.
    if (!f.deleted && !f.blob_oid.empty()) p.blob_oid = f.blob_oid;
    p.mode = f.mode;
    p.delete_ = f.deleted;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<Chunk>>> select_upload_entries(const std::vector<ChunkedSource>& files) {
  std::vector<std::pair<std::string, std::vector<Chunk>>> out;
  for (const ChunkedSource& f : files)
    if (f.chunked && !f.deleted && !f.known_oid) out.emplace_back(f.path, f.chunks);
  return out;
}

}  // namespace corvinthal::artifact_storage::ingest
