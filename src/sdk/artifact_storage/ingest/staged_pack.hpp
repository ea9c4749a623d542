#pragma once
// Staged packs: missing chunks compressed one by one into complete zstd
// frames (level 3, no dictionary) laid end to end, with an entry per chunk
// saying where its frame sits, so the pack reads back chunk by chunk.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/artifact_storage/ingest/chunk.hpp"
#include "sdk/artifact_storage/ingest/ingest_records.hpp"
#include "sdk/core/error.hpp"

namespace corvinthal::artifact_storage::ingest {

inline constexpr int kPackCompressionLevel = 3;

// A closed pack: its bytes and their entries in pack order.
struct PackContent {
  std::string bytes;
  std::vector<PackEntry> entries;
};

// Not thread-safe; one per push. Blocking (compression): run on the
// blocking pool with the reads that feed it.
class PackBuilder {
 public:
  // Every pack is given room for the limit plus 256 KiB, enough for the
  // frame that carries it past the limit: grown by doubling, a pack near
  // the limit would briefly hold three times its size.
  explicit PackBuilder(std::uint64_t limit);
  ~PackBuilder();
  PackBuilder(PackBuilder&&) noexcept;
  PackBuilder& operator=(PackBuilder&&) noexcept;

  // Compresses `bytes` into one frame at the end of the pack. A compressor
  // failure is SdkError::Client "zstd encode: {}" and leaves the pack as it
  // was.
  SdkResult<void> append(const ChunkHash& hash, std::string_view bytes);

  // The compressed length reached the limit: time to close the pack.
  bool full() const noexcept { return content_.bytes.size() >= limit_; }
  bool empty() const noexcept { return content_.entries.empty(); }
  // The pack so far; the builder starts an empty one.
  PackContent take();

 private:
  struct Compressor;
  void make_room();
  std::uint64_t limit_;
  PackContent content_;
  std::unique_ptr<Compressor> zstd_;
};

}  // namespace corvinthal::artifact_storage::ingest
