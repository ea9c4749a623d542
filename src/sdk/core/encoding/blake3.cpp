#include "sdk/core/encoding/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>


#include "sdk/core/async/parallel_for.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/encoding/blake3_kernels.hpp"
#include "sdk/core/encoding/digest.hpp"

// The portable kernel is the shared lane code with one 32-bit lane.
#include "sdk/core/encoding/blake3_lanes.hpp"

namespace corvinthal::blake3 {

namespace detail {
namespace {

std::uint32_t load_le(const std::uint8_t* p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  return w;
}

void store_le(std::uint8_t* p, std::uint32_t w) noexcept {
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  std::memcpy(p, &w, 4);
}

struct Scalar {
  using Vec = std::uint32_t;
  static constexpr std::size_t kLanes = 1;
  static Vec add(Vec a, Vec b) { return a + b; }
  static Vec xor_(Vec a, Vec b) { return a ^ b; }
  static Vec set1(std::uint32_t x) { return x; }
  static Vec rot16(Vec x) { return std::rotr(x, 16); }
  static Vec rot12(Vec x) { return std::rotr(x, 12); }
  static Vec rot8(Vec x) { return std::rotr(x, 8); }
  static Vec rot7(Vec x) { return std::rotr(x, 7); }
  static Vec load_u32(const std::uint32_t* p) { return *p; }
  static void load_block(const std::uint8_t* base, std::size_t, std::size_t offset, Vec (&m)[16]) {
    for (std::size_t i = 0; i < 16; ++i) m[i] = load_le(base + offset + 4 * i);
  }
  static void store_cvs(const Vec (&h)[8], std::uint8_t* out) {
    for (std::size_t i = 0; i < 8; ++i) store_le(out + 4 * i, h[i]);
  }
};

}  // namespace

void hash_many_portable(const std::uint8_t* base, std::size_t stride, std::size_t count, std::size_t blocks,
                        std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                        std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  hash_many_lanes<Scalar>(base, stride, count, blocks, counter, increment_counter, flags, flags_start, flags_end,
                          out, nullptr);
}

void compress(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint32_t block_len,
              std::uint64_t counter, std::uint8_t flags) noexcept {
  std::uint32_t m[16];
  Scalar::load_block(block, 0, 0, m);
  std::uint32_t h[8];
  std::memcpy(h, cv, sizeof h);
  compress_lanes<Scalar>(h, m, static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                         block_len, std::uint32_t{flags});
  std::memcpy(cv, h, sizeof h);
}

}  // namespace detail

namespace {

namespace asio = boost::asio;
using namespace detail;

Simd detect_simd() noexcept {
#if defined(__x86_64__)
  __builtin_cpu_init();
  // libgcc reports AVX2 and AVX-512 only when the operating system saves
  // the wide registers too. Each kernel hands its remainder to the next
  // narrower one, so a level needs all those below it.
  const bool sse41 = __builtin_cpu_supports("sse4.1");
  const bool avx2 = sse41 && __builtin_cpu_supports("avx2");
  if (avx2 && __builtin_cpu_supports("avx512f")) return Simd::Avx512;
  if (avx2) return Simd::Avx2;
  if (sse41) return Simd::Sse41;
#endif
  return Simd::Portable;
}

HashManyFn kernel_of(Simd level) noexcept {
  switch (level) {
#if defined(__x86_64__)
    case Simd::Avx512:
      return hash_many_avx512;
    case Simd::Avx2:
      return hash_many_avx2;
    case Simd::Sse41:
      return hash_many_sse41;
#endif
    default:
      return hash_many_portable;
  }
}

// Chunks that one leaf of the recursion hashes side by side before it folds
// their chaining values level by level: wide enough to keep every lane of
// the widest kernel busy on all but its last few parent levels.
constexpr std::size_t kLeafChunks = 128;

void store_cv(const std::uint32_t (&cv)[8], std::uint8_t* out) noexcept {
  for (std::size_t i = 0; i < 8; ++i) store_le(out + 4 * i, cv[i]);
}

// The chaining value of a parent node (or, with kRoot, the root digest).
void parent_cv(const std::uint8_t* children, std::uint8_t extra_flags, std::uint8_t* out) noexcept {
  std::uint32_t cv[8];
  std::memcpy(cv, kIv, sizeof cv);
  compress(cv, children, kBlockLen, 0, kParent | extra_flags);
  store_cv(cv, out);
}

// The chaining value of the complete subtree of `chunks` whole chunks (a
// power of two) that begins with chunk `counter`.
void subtree_cv(HashManyFn many, const std::uint8_t* input, std::uint64_t chunks, std::uint64_t counter,
                std::uint8_t* out) noexcept {
  if (chunks <= kLeafChunks) {
    std::uint8_t a[kLeafChunks * kCvLen], b[kLeafChunks / 2 * kCvLen];
    many(input, kChunkLen, chunks, kChunkLen / kBlockLen, counter, true, 0, kChunkStart, kChunkEnd, a);
    std::uint8_t* level = a;
    std::uint8_t* next = b;
    for (std::size_t n = chunks; n > 1; n /= 2) {
      many(level, 2 * kCvLen, n / 2, 1, 0, false, kParent, 0, 0, next);
      std::swap(level, next);
    }
    std::memcpy(out, level, kCvLen);
    return;
  }
  std::uint8_t children[2 * kCvLen];
  const std::uint64_t half = chunks / 2;
  subtree_cv(many, input, half, counter, children);
  subtree_cv(many, input + half * kChunkLen, half, counter + half, children + kCvLen);
  parent_cv(children, 0, out);
}

// The two children of the subtree of `chunks` chunks (a power of two, at
// least two), or the one chaining value of a single chunk.
void subtree_cvs(HashManyFn many, const std::uint8_t* input, std::uint64_t chunks, std::uint64_t counter,
                 std::uint8_t* out) noexcept {
  if (chunks == 1) {
    many(input, kChunkLen, 1, kChunkLen / kBlockLen, counter, true, 0, kChunkStart, kChunkEnd, out);
    return;
  }
  const std::uint64_t half = chunks / 2;
  subtree_cv(many, input, half, counter, out);
  subtree_cv(many, input + half * kChunkLen, half, counter + half, out + kCvLen);
}

// The largest subtree that can start at chunk `counter` with `n` bytes left,
// in chunks: a power of two no longer than the input, and aligned, since a
// subtree of 2^k chunks must begin at a multiple of 2^k.
std::uint64_t next_subtree_chunks(std::size_t n, std::uint64_t counter) noexcept {
  std::uint64_t chunks = std::bit_floor(static_cast<std::uint64_t>(n / kChunkLen));
  if (counter != 0) chunks = std::min(chunks, counter & (~counter + 1));
  return chunks;
}

// Below this, waking pool threads costs more than it saves.
constexpr std::size_t kParallelMinBytes = std::size_t{1} << 20;
// Work items of the pool: large enough that claiming one is noise, small
// enough that a busy or descheduled thread leaves little for others to wait on.
constexpr std::uint64_t kPieceMaxChunks = 256;
constexpr std::uint64_t kPieceMinChunks = 64;

}  // namespace

bool simd_supported(Simd level) noexcept {
  return level == Simd::Best || static_cast<int>(level) <= static_cast<int>(best_simd());
}

Simd best_simd() noexcept {
  static const Simd best = detect_simd();
  return best;
}

Hasher::Hasher(Simd level) noexcept
    : level_(level == Simd::Best ? best_simd() : std::min(level, best_simd())) {
  reset();
}

void Hasher::reset() noexcept {
  stack_len_ = 0;
  start_chunk(0);
}

void Hasher::start_chunk(std::uint64_t counter) noexcept {
  std::memcpy(chunk_cv_, kIv, sizeof chunk_cv_);
  chunk_counter_ = counter;
  block_len_ = 0;
  blocks_done_ = 0;
}

// Adds bytes to the current chunk; n never exceeds the room left in it. The
// last block stays buffered because only the end of input tells whether it
// closes the chunk.
void Hasher::absorb(const std::uint8_t* p, std::size_t n) noexcept {
  while (n > 0) {
    if (block_len_ == kBlockLen) {
      compress(chunk_cv_, block_, kBlockLen, chunk_counter_, blocks_done_ == 0 ? kChunkStart : 0);
      ++blocks_done_;
      block_len_ = 0;
    }
    while (block_len_ == 0 && n > kBlockLen) {
      compress(chunk_cv_, p, kBlockLen, chunk_counter_, blocks_done_ == 0 ? kChunkStart : 0);
      ++blocks_done_;
      p += kBlockLen;
      n -= kBlockLen;
    }
    const std::size_t take = std::min(kBlockLen - block_len_, n);
    std::memcpy(block_ + block_len_, p, take);
    block_len_ = static_cast<std::uint8_t>(block_len_ + take);
    p += take;
    n -= take;
  }
}

// The chaining value of the current chunk, its buffered block the last one.
void Hasher::close_chunk(std::uint8_t extra_flags, std::uint8_t* out) const noexcept {
  std::uint8_t last[kBlockLen] = {};
  std::memcpy(last, block_, block_len_);
  std::uint32_t cv[8];
  std::memcpy(cv, chunk_cv_, sizeof cv);
  compress(cv, last, block_len_, chunk_counter_, (blocks_done_ == 0 ? kChunkStart : 0) | kChunkEnd | extra_flags);
  store_cv(cv, out);
}

// Fills a partly fed chunk from the input and, when input remains after it,
// closes the chunk. Returns the bytes taken.
std::size_t Hasher::complete_chunk(const std::uint8_t* p, std::size_t n) noexcept {
  if (chunk_len() == 0) return 0;
  const std::size_t take = std::min(kChunkLen - chunk_len(), n);
  absorb(p, take);
  if (take < n) {
    std::uint8_t cv[kCvLen];
    close_chunk(0, cv);
    push_cv(cv, chunk_counter_);
    start_chunk(chunk_counter_ + 1);
  }
  return take;
}

// Merges completed pairs until the stack holds one value per set bit of
// `total_chunks`, the shape of a tree over that many chunks. The newest value
// is only merged when more input has arrived after it, because until then
// it may be a child of the root, which needs the root flag.
void Hasher::merge_stack(std::uint64_t total_chunks) noexcept {
  const auto keep = static_cast<std::size_t>(std::popcount(total_chunks));
  while (stack_len_ > keep) {
    std::uint8_t* left = stack_[stack_len_ - 2];
    parent_cv(left, 0, left);
    --stack_len_;
  }
}

void Hasher::push_cv(const std::uint8_t* cv, std::uint64_t chunk_counter) noexcept {
  merge_stack(chunk_counter);
  std::memcpy(stack_[stack_len_], cv, kCvLen);
  ++stack_len_;
}

Hasher& Hasher::update(std::span<const std::uint8_t> data) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  const std::size_t taken = complete_chunk(p, n);
  p += taken;
  n -= taken;
  if (n == 0) return *this;
  const HashManyFn many = kernel_of(level_);
  // Whole subtrees straight from the input; at least one byte is kept for
  // the chunk state unless a subtree ends exactly at the end of input (its
  // two halves then wait on the stack, the root being undecided).
  while (n > kChunkLen) {
    const std::uint64_t chunks = next_subtree_chunks(n, chunk_counter_);
    std::uint8_t cvs[2 * kCvLen];
    subtree_cvs(many, p, chunks, chunk_counter_, cvs);
    push_cv(cvs, chunk_counter_);
    if (chunks > 1) push_cv(cvs + kCvLen, chunk_counter_ + chunks / 2);
    chunk_counter_ += chunks;
    p += chunks * kChunkLen;
    n -= chunks * kChunkLen;
  }
  if (n > 0) {
    absorb(p, n);
    merge_stack(chunk_counter_);
  }
  return *this;
}

Hasher& Hasher::update(std::string_view data) noexcept {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// A complete subtree hashed by one thread: one chaining value when it is a
// part of a larger subtree, else its two children (or one chunk's value).
struct Hasher::Piece {
  std::size_t offset;
  std::uint64_t chunks;
  std::uint64_t counter;
  bool whole_subtree;
  std::uint8_t cvs[2 * kCvLen];
};

Hasher& Hasher::update_parallel(std::span<const std::uint8_t> data) {
  if (data.size() < kParallelMinBytes) return update(data);
  auto& rt = runtime::Runtime::get();
  const std::size_t threads = rt.parallel_threads();
  if (threads < 2) return update(data);

  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  const std::size_t taken = complete_chunk(p, n);
  p += taken;
  n -= taken;

  // The subtrees update() would hash, cut into pieces of a size that gives
  // every thread several.
  const std::uint64_t piece_chunks = std::clamp<std::uint64_t>(
      std::bit_floor(std::max<std::uint64_t>(n / kChunkLen / (4 * threads), 1)), kPieceMinChunks,
      kPieceMaxChunks);
  const HashManyFn many = kernel_of(level_);
  std::vector<Piece> pieces;
  std::size_t offset = 0;
  std::uint64_t counter = chunk_counter_;
  while (n - offset > kChunkLen) {
    const std::uint64_t chunks = next_subtree_chunks(n - offset, counter);
    if (chunks >= 2 * piece_chunks) {
      for (std::uint64_t c = 0; c < chunks; c += piece_chunks)
        pieces.push_back({offset + c * kChunkLen, piece_chunks, counter + c, false, {}});
    } else {
      pieces.push_back({offset, chunks, counter, true, {}});
    }
    offset += chunks * kChunkLen;
    counter += chunks;
  }

  runtime::parallel_for(pieces.size(), [&](std::size_t i) {
    Piece& piece = pieces[i];
    const std::uint8_t* at = p + piece.offset;
    if (piece.whole_subtree)
      subtree_cvs(many, at, piece.chunks, piece.counter, piece.cvs);
    else
      subtree_cv(many, at, piece.chunks, piece.counter, piece.cvs);
  });

  for (const Piece& piece : pieces) {
    push_cv(piece.cvs, piece.counter);
    if (piece.whole_subtree && piece.chunks > 1) push_cv(piece.cvs + kCvLen, piece.counter + piece.chunks / 2);
  }
  chunk_counter_ = counter;
  if (offset < n) {
    absorb(p + offset, n - offset);
    merge_stack(chunk_counter_);
  }
  return *this;
}

Hasher& Hasher::update_parallel(std::string_view data) {
  return update_parallel(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Digest Hasher::finalize() const noexcept {
  Digest out;
  if (stack_len_ == 0) {
    // The only chunk is the root.
    close_chunk(kRoot, out.data());
    return out;
  }
  // Fold from the right: the current chunk (or, when it is empty, the two
  // newest values, which are siblings) joined with each older subtree.
  std::uint8_t node[2 * kCvLen];
  std::size_t remaining = stack_len_;
  std::uint8_t right[kCvLen];
  if (chunk_len() > 0) {
    close_chunk(0, right);
  } else {
    remaining -= 2;
    if (remaining == 0) {
      parent_cv(stack_[0], kRoot, out.data());
      return out;
    }
    parent_cv(stack_[remaining], 0, right);
  }
  while (remaining > 1) {
    --remaining;
    std::memcpy(node, stack_[remaining], kCvLen);
    std::memcpy(node + kCvLen, right, kCvLen);
    parent_cv(node, 0, right);
  }
  std::memcpy(node, stack_[0], kCvLen);
  std::memcpy(node + kCvLen, right, kCvLen);
  parent_cv(node, kRoot, out.data());
  return out;
}

std::string Hasher::finalize_hex() const { return digest::hex_lower(finalize()); }

Digest hash(std::span<const std::uint8_t> data) noexcept { return Hasher().update(data).finalize(); }
Digest hash(std::string_view data) noexcept { return Hasher().update(data).finalize(); }
std::string hash_hex(std::span<const std::uint8_t> data) { return digest::hex_lower(hash(data)); }
std::string hash_hex(std::string_view data) { return digest::hex_lower(hash(data)); }

}  // namespace corvinthal::blake3
