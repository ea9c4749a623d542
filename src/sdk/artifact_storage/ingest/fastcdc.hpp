#pragma once
// Content-defined chunking with FastCDC 2020 (normalised chunking at level 1,
// two bytes per step of the rolling loop). Chunk boundaries depend only on
// the content and the three sizes, so that every client cuts the same content
// into the same chunks and the service deduplicates them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sdk/core/error.hpp"
#include "sdk/core/result.hpp"

namespace corvinthal::artifact_storage::ingest {

inline constexpr std::uint64_t MINIMUM_MIN = 64;
inline constexpr std::uint64_t MINIMUM_MAX = 1'048'576;
inline constexpr std::uint64_t AVERAGE_MIN = 256;
inline constexpr std::uint64_t AVERAGE_MAX = 4'194'304;
inline constexpr std::uint64_t MAXIMUM_MIN = 1'024;
inline constexpr std::uint64_t MAXIMUM_MAX = 16'777'216;

// GEAR[i]: the first 8 bytes (big-endian) of the MD5 digest of 64 bytes of
// value i. GEAR_LS[i] = GEAR[i] << 1.
extern const std::array<std::uint64_t, 256> GEAR;
extern const std::array<std::uint64_t, 256> GEAR_LS;
// Cut masks indexed by bit count.
extern const std::array<std::uint64_t, 26> MASKS;

class FastCdc {
 public:
  // Checks the sizes against the algorithm's bounds. The error is the text
  // of the first bound that fails ("assertion failed: min_size >=
  // MINIMUM_MIN", ...). Sizes are taken whole: a value beyond 32 bits fails
  // its upper bound instead of wrapping into range.
  static Result<FastCdc, std::string> create(std::uint64_t min_size, std::uint64_t avg_size,
                                             std::uint64_t max_size);

  // log2(avg) rounded to the nearest integer, halves away from zero.
  static std::uint32_t bits_for(std::uint32_t avg_size);

  // The length of the next chunk of `data`, which holds the n bytes not yet
  // chunked. Only the first max_size bytes are looked at; with fewer than
  // that, `data` must hold the rest of the content.
  std::size_t cut(const std::uint8_t* data, std::size_t n) const;

  std::uint32_t min_size() const noexcept { return min_; }
  std::uint32_t avg_size() const noexcept { return avg_; }
  std::uint32_t max_size() const noexcept { return max_; }
  std::uint32_t bits() const noexcept { return bits_; }

 private:
  FastCdc() = default;

  std::uint32_t min_ = 0, avg_ = 0, max_ = 0, bits_ = 0;
  std::uint64_t mask_s_ = 0, mask_l_ = 0, mask_s_ls_ = 0, mask_l_ls_ = 0;
};

// Fills `buf` with up to n bytes; returns how many were read, 0 at the end.
using ChunkReader = std::function<Result<std::size_t, IoError>(std::uint8_t* buf, std::size_t n)>;

// Cuts a stream read through a ChunkReader. It keeps a window of at least
// max_size bytes (or the rest of the stream) buffered, so the boundaries are
// those of cutting the whole content at once; memory stays within two
// windows whatever the stream's length.
class StreamChunker {
 public:
  // `size_hint`: the expected length of the stream, to size the buffer for
  // short streams; the chunker copes with streams of any other length.
  StreamChunker(const FastCdc& cdc, ChunkReader reader, std::uint64_t size_hint);

  // The next chunk, valid until the next call; empty at the end of the stream.
  Result<std::span<const std::uint8_t>, IoError> next();

  // Bytes read from the stream so far.
  std::uint64_t bytes_read() const noexcept { return read_; }

 private:
  Result<void, IoError> fill();
  // Replaces the buffer by one of `size` bytes that starts with the window.
  void allocate(std::size_t size);

  const FastCdc& cdc_;
  ChunkReader reader_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t size_ = 0;
  std::size_t start_ = 0, end_ = 0;
  std::uint64_t read_ = 0;
  bool eof_ = false;
};

// Calls on_chunk(span) for each chunk of an in-memory content, in order.
template <class F>
void cut_all(const FastCdc& cdc, std::span<const std::uint8_t> content, F&& on_chunk) {
  while (!content.empty()) {
    const std::size_t n = cdc.cut(content.data(), content.size());
    on_chunk(content.first(n));
    content = content.subspan(n);
  }
}

}  // namespace corvinthal::artifact_storage::ingest
