#pragma once
// A content-defined chunk and the sets of chunk hashes a push works with.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_set>

namespace corvinthal::artifact_storage::ingest {

// SHA-256 of a chunk's bytes.
using ChunkHash = std::array<std::uint8_t, 32>;

struct Chunk {
  ChunkHash hash{};
  std::uint32_t length = 0;

  bool operator==(const Chunk&) const = default;
};

// The hashes are uniformly distributed already: their first bytes are as
// good a bucket key as any mix of them.
struct ChunkHashKey {
  std::size_t operator()(const ChunkHash& h) const noexcept {
    std::size_t k;
    std::memcpy(&k, h.data(), sizeof k);
    return k;
  }
};

using ChunkHashSet = std::unordered_set<ChunkHash, ChunkHashKey>;

}  // namespace corvinthal::artifact_storage::ingest
