#pragma once
// Internals of BLAKE3 shared by the portable code and the SIMD translation
// units: constants, the message schedule, and the kernels that hash many
// equal-length inputs side by side.

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvinthal::blake3::detail {

inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kCvLen = 32;

inline constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                         0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

enum Flag : std::uint8_t { kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8 };

// Round r reads message word kSchedule[r][i] where round 0 reads word i: the
// permutation applied r times, so no round has to move the words.
inline constexpr auto kSchedule = [] {
  constexpr std::array<std::uint8_t, 16> permutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (std::size_t r = 1; r < 7; ++r)
    for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][permutation[i]];
  return s;
}();

// Hashes `count` inputs of `blocks` whole blocks each; input i starts at
// base + i * stride. With `increment_counter` input i gets counter + i, else
// every input gets `counter`. The first block of each input adds
// `flags_start` to `flags`, the last adds `flags_end`. Writes the 32-byte
// chaining value of input i to out + 32 * i (little-endian words). `out` must
// not overlap the inputs.
using HashManyFn = void (*)(const std::uint8_t* base, std::size_t stride, std::size_t count,
                            std::size_t blocks, std::uint64_t counter, bool increment_counter,
                            std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                            std::uint8_t* out);

void hash_many_portable(const std::uint8_t* base, std::size_t stride, std::size_t count, std::size_t blocks,
                        std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                        std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
#if defined(__x86_64__)
// Four inputs at a time, the rest on the portable kernel.
void hash_many_sse41(const std::uint8_t* base, std::size_t stride, std::size_t count, std::size_t blocks,
                     std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                     std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
// Eight inputs at a time, the rest on the SSE4.1 kernel.
void hash_many_avx2(const std::uint8_t* base, std::size_t stride, std::size_t count, std::size_t blocks,
                    std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                    std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
// Sixteen inputs at a time, the rest on the AVX2 kernel.
void hash_many_avx512(const std::uint8_t* base, std::size_t stride, std::size_t count, std::size_t blocks,
                      std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                      std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out);
#endif

// One compression of a block of `block_len` bytes (the rest zero) into `cv`.
void compress(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint32_t block_len,
              std::uint64_t counter, std::uint8_t flags) noexcept;

}  // namespace corvinthal::blake3::detail
