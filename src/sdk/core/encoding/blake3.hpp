#pragma once
// BLAKE3, unkeyed, with the default 32-byte output. Whole chunks are hashed
// several at a time on the widest SIMD kernel the processor runs (picked at
// run time), and large inputs can be spread over the runtime's data-parallel
// pool. Every way of feeding the same bytes gives the same digest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvinthal::blake3 {

inline constexpr std::size_t kDigestLen = 32;
inline constexpr std::size_t kChunkLen = 1024;

using Digest = std::array<std::uint8_t, kDigestLen>;

// The kernels that hash many chunks at once. `Best` is the widest one this
// processor runs; a level it lacks falls back to the widest one below.
enum class Simd : std::uint8_t { Portable, Sse41, Avx2, Avx512, Best };

bool simd_supported(Simd level) noexcept;
Simd best_simd() noexcept;

class Hasher {
 public:
  Hasher() noexcept : Hasher(Simd::Best) {}
  explicit Hasher(Simd level) noexcept;

  // Feeds bytes; any split of the input gives the same digest.
  Hasher& update(std::span<const std::uint8_t> data) noexcept;
  Hasher& update(std::string_view data) noexcept;

  // As update, but when `data` is large enough to pay for the hand-off, its
  // whole subtrees are hashed on the runtime's data-parallel pool while the
  // calling thread takes its share; it returns when all are done. Safe from
  // any thread, including the pool's own (it never waits on queued work).
  Hasher& update_parallel(std::span<const std::uint8_t> data);
  Hasher& update_parallel(std::string_view data);

  // The digest of everything fed so far; the hasher stays usable, so a
  // stream can be fed further and finalized again.
  Digest finalize() const noexcept;
  // The same as 64 lower-case hexadecimal digits.
  std::string finalize_hex() const;

  // Back to the state of a new hasher (same SIMD level).
  void reset() noexcept;

 private:
  struct Piece;
  std::size_t chunk_len() const noexcept { return blocks_done_ * 64u + block_len_; }
  void absorb(const std::uint8_t* p, std::size_t n) noexcept;
  void close_chunk(std::uint8_t extra_flags, std::uint8_t* out) const noexcept;
  std::size_t complete_chunk(const std::uint8_t* p, std::size_t n) noexcept;
  void push_cv(const std::uint8_t* cv, std::uint64_t chunk_counter) noexcept;
  void merge_stack(std::uint64_t total_chunks) noexcept;
  void start_chunk(std::uint64_t counter) noexcept;

  Simd level_;
  std::uint32_t chunk_cv_[8];
  std::uint64_t chunk_counter_;
  std::uint8_t block_[64];
  std::uint8_t block_len_;
  std::uint8_t blocks_done_;
  // One chaining value per complete subtree to the left of the current
  // chunk, largest first, plus one not yet merged (it may turn out to be a
  // child of the root): 54 levels cover 2^64 bytes.
  std::uint8_t stack_len_;
  std::uint8_t stack_[55][32];
};

// One-shot hashes on the calling thread.
Digest hash(std::span<const std::uint8_t> data) noexcept;
Digest hash(std::string_view data) noexcept;
std::string hash_hex(std::span<const std::uint8_t> data);
std::string hash_hex(std::string_view data);

}  // namespace corvinthal::blake3
