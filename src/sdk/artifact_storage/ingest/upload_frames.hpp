#pragma once
// The byte layouts of uploads: chunk frames, chunk bodies cut at the upload
// limit, small-file batch entries, and how files and hashes are grouped into
// batches and queries. All integers are unsigned and big-endian.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/artifact_storage/ingest/chunk.hpp"
#include "sdk/artifact_storage/ingest/chunk_reader.hpp"
#include "sdk/core/error.hpp"

namespace corvinthal::artifact_storage::ingest {

// A frame: the raw 32-byte SHA-256, a 32-bit length, the chunk's bytes.
inline constexpr std::size_t kFrameHeaderBytes = 36;

void append_frame_header(std::string& body, const ChunkHash& hash, std::uint32_t length);
void append_chunk_frame(std::string& body, const ChunkHash& hash, std::string_view bytes);
// Appends the frame of `chunk`, its bytes read from `reader`. On failure the
// body is left as it was.
SdkResult<void> append_chunk_frame(std::string& body, const Chunk& chunk, ChunkReader& reader);

// Frames laid end to end, handed over as soon as the body reaches the limit:
// a body passes the limit by at most one frame and never splits one.
class ChunkBodyBuilder {
 public:
  // Every body is given room for the limit plus one frame of the largest
  // chunk to come (or for what remains of `expected` bytes, when less), so
  // that it never grows by copying: a 48 MiB body grown by doubling would
  // briefly hold three times its size.
  explicit ChunkBodyBuilder(std::uint64_t limit, std::uint64_t expected = UINT64_MAX,
                            std::uint32_t largest_chunk = 28);

  SdkResult<void> append(const Chunk& chunk, ChunkReader& reader);
  void append(const ChunkHash& hash, std::string_view bytes);

  bool full() const noexcept { return body_.size() >= limit_; }
  bool empty() const noexcept { return body_.empty(); }
  std::size_t size() const noexcept { return body_.size(); }
  // The body so far; the builder starts the next one.
  std::string take();

 private:
  void make_room();

  std::uint64_t limit_;
  std::uint64_t expected_;  // bytes still to come
  std::uint64_t slack_;     // one frame of the largest chunk
  std::string body_;
};

// -- small-file batches ------------------------------------------------------------

// A batch body stops growing at 16 MiB unless one file alone is larger.
inline constexpr std::uint64_t kBatchBodyLimit = 16u << 20;
inline constexpr std::size_t kBatchEntryHeaderBytes = 14;

// 14 + token length + the sum over the chunks of 36 + chunk length.
std::uint64_t batch_entry_size(std::size_t token_length, std::span<const Chunk> chunks);
// Token length (16-bit), file size (64-bit), chunk count (32-bit), token.
void append_batch_entry_header(std::string& body, std::string_view token, std::uint64_t file_size,
                               std::uint32_t chunk_count);

// Cuts files, given by their encoded entry sizes in push order, into
// batches: [begin, end) ranges of that order. A batch holding at least one
// file is closed before a file that would carry it past kBatchBodyLimit or
// when it holds `max_batch_files` files.
std::vector<std::pair<std::size_t, std::size_t>> cut_file_batches(
    std::span<const std::uint64_t> entry_sizes, std::uint64_t max_batch_files);

// -- missing-chunk queries -----------------------------------------------------------

// The hashes in their order, in runs of `max_per_query` (1 when the server
// announced 0); the last may be shorter.
std::vector<std::span<const ChunkHash>> hash_query_batches(std::span<const ChunkHash> hashes,
                                                           std::uint64_t max_per_query);

}  // namespace corvinthal::artifact_storage::ingest
