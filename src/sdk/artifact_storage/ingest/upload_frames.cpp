/*
 * Lays out the binary upload bodies. A chunk frame is the raw hash bytes, a big-endian 32-bit
 * length, then the bytes. A batch entry header is a big-endian 16-bit token length, a 64-bit file
 * size and a 32-bit chunk count, then the token. ChunkBodyBuilder accumulates frames, reserving
 * room bounded by the limit, the slack and the bytes still expected. Two cutters split file
 * entries into batches and hashes into query runs.
 */
#include "sdk/artifact_storage/ingest/upload_frames.hpp"

#include <algorithm>

namespace corvinthal::artifact_storage::ingest {

namespace {

template <class U>
void put_be(std::string& out, U v) {
  char bytes[sizeof(U)];
  for (std::size_t i = 0; i < sizeof(U); ++i)
    bytes[i] = static_cast<char>(v >> (8 * (sizeof(U) - 1 - i)));
  out.append(bytes, sizeof(U));
}

// Room is made up front only within reason: a limit meant as "never cut"
// must not turn into an allocation of that size.
constexpr std::uint64_t kMaxReserve = 256u << 20;

}  // namespace

void append_frame_header(std::string& body, const ChunkHash& hash, std::uint32_t length) {
  body.append(reinterpret_cast<const char*>(hash.data()), hash.size());
  put_be<std::uint32_t>(body, length);
}

void append_chunk_frame(std::string& body, const ChunkHash& hash, std::string_view bytes) {
  append_frame_header(body, hash, static_cast<std::uint32_t>(bytes.size()));
  body.append(bytes);
}

SdkResult<void> append_chunk_frame(std::string& body, const Chunk& chunk, ChunkReader& reader) {
  const std::size_t start = body.size();
  append_frame_header(body, chunk.hash, chunk.length);
  auto read = reader.read(chunk.length, body);
  // A failed read removes the header and any partial bytes, so the body holds only whole frames.
  if (!read) body.resize(start);
  return read;
}

ChunkBodyBuilder::ChunkBodyBuilder(std::uint64_t limit, std::uint64_t expected, std::uint32_t largest_chunk)
    : limit_(limit), expected_(expected), slack_(kFrameHeaderBytes + std::uint64_t{largest_chunk}) {
  make_room();
}

void ChunkBodyBuilder::make_room() {
  // Reserves the smallest of the capped limit plus slack and the bytes still expected. With a 48
  // MiB limit and 10 MiB expected, 10 MiB is reserved.
  body_.reserve(static_cast<std::size_t>(std::min(std::min(limit_, kMaxReserve) + slack_, expected_)));
}

std::string ChunkBodyBuilder::take() {
  std::string body = std::exchange(body_, std::string());
  // Counts down the bytes still expected, clamped at 0; once nothing more is expected, no new room
  // is reserved.
  expected_ -= std::min<std::uint64_t>(expected_, body.size());
  if (expected_ > 0) make_room();
  return body;
}

SdkResult<void> ChunkBodyBuilder::append(const Chunk& chunk, ChunkReader& reader) {
  return append_chunk_frame(body_, chunk, reader);
}

void ChunkBodyBuilder::append(const ChunkHash& hash, std::string_view bytes) {
  append_chunk_frame(body_, hash, bytes);
}

std::uint64_t batch_entry_size(std::size_t token_length, std::span<const Chunk> chunks) {
  std::uint64_t size = kBatchEntryHeaderBytes + token_length;
  for (const Chunk& c : chunks) size += kFrameHeaderBytes + c.length;
  return size;
}

void append_batch_entry_header(std::string& body, std::string_view token, std::uint64_t file_size,
                               std::uint32_t chunk_count) {
  put_be<std::uint16_t>(body, static_cast<std::uint16_t>(token.size()));
  put_be<std::uint64_t>(body, file_size);
  put_be<std::uint32_t>(body, chunk_count);
  body.append(token);
}

std::vector<std::pair<std::size_t, std::size_t>> cut_file_batches(
    std::span<const std::uint64_t> entry_sizes, std::uint64_t max_batch_files) {
  std::vector<std::pair<std::size_t, std::size_t>> batches;
  std::size_t begin = 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < entry_sizes.size(); ++i) {
    const std::uint64_t files = i - begin;
    // Cuts before entry i when the batch already holds a file and adding entry i would pass
    // kBatchBodyLimit or reach max_batch_files. With a limit of 16, sizes [10, 7, 3] give [0,1)
    // and [1,3). An entry larger than the limit still forms a batch of its own, and a
    // max_batch_files of 0 puts each file in its own batch.
    if (files > 0 && (bytes + entry_sizes[i] > kBatchBodyLimit || files >= max_batch_files)) {
      batches.emplace_back(begin, i);
      begin = i;
      bytes = 0;
    }
    bytes += entry_sizes[i];
  }
  if (begin < entry_sizes.size()) batches.emplace_back(begin, entry_sizes.size());
  return batches;
}

std::vector<std::span<const ChunkHash>> hash_query_batches(std::span<const ChunkHash> hashes,
                                                           std::uint64_t max_per_query) {
  // A maximum of 0 is treated as 1, so the loop always advances.
  const std::uint64_t step = std::max<std::uint64_t>(max_per_query, 1);
  std::vector<std::span<const ChunkHash>> batches;
  for (std::size_t at = 0; at < hashes.size();) {
    // The last run may be shorter: 5 hashes with a maximum of 2 give runs of 2, 2 and 1. The spans
    // view `hashes`, which must outlive them.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(step, hashes.size() - at));
    batches.push_back(hashes.subspan(at, n));
    at += n;
  }
  return batches;
}

}  // namespace corvinthal::artifact_storage::ingest
