// The four-lane BLAKE3 kernel on SSE4.1. A target pragma compiles it for that
// instruction set, so the build needs no -m flag; the dispatcher calls it
// only where the processor reports SSE4.1.

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "sdk/core/encoding/blake3_kernels.hpp"

#pragma GCC push_options
#pragma GCC target("sse4.1")

#include "sdk/core/encoding/blake3_lanes.hpp"

namespace corvinthal::blake3::detail {
namespace {

// Lane type for hash_many_lanes: each 128-bit vector holds the same 32-bit word of four inputs,
// one per lane.
struct Sse41 {
  using Vec = __m128i;
  static constexpr std::size_t kLanes = 4;

  static Vec add(Vec a, Vec b) { return _mm_add_epi32(a, b); }
  static Vec xor_(Vec a, Vec b) { return _mm_xor_si128(a, b); }
  static Vec set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  // Rotations by whole bytes are one byte shuffle.
  static Vec rot16(Vec x) {
    // Taking bytes 2,3,0,1 of each word rotates it right by 16 with one shuffle instruction.
    return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  // There is no 32-bit rotate instruction here, so the rotation is a right shift by 12 ORed with a
  // left shift by 20.
  static Vec rot12(Vec x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  static Vec rot8(Vec x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static Vec rot7(Vec x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }
  static Vec load_u32(const std::uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const Vec*>(p)); }

  // This is a 4x4 word transpose, after which a holds word 0 of the four rows, b word 1, c word 2
  // and d word 3.
  static void transpose(Vec& a, Vec& b, Vec& c, Vec& d) {
    const Vec ab_01 = _mm_unpacklo_epi32(a, b), ab_23 = _mm_unpackhi_epi32(a, b);
    const Vec cd_01 = _mm_unpacklo_epi32(c, d), cd_23 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(ab_01, cd_01);
    b = _mm_unpackhi_epi64(ab_01, cd_01);
    c = _mm_unpacklo_epi64(ab_23, cd_23);
    d = _mm_unpackhi_epi64(ab_23, cd_23);
  }
  // Quarter q of each input's block is words 4q..4q+3; for q = 2, bytes 32..47 of the four inputs
  // become m[8..11] after the transpose.
  static void load_block(const std::uint8_t* base, std::size_t stride, std::size_t offset, Vec (&m)[16]) {
    for (std::size_t q = 0; q < 4; ++q) {
      Vec* r = &m[4 * q];
      for (std::size_t j = 0; j < 4; ++j)
        r[j] = _mm_loadu_si128(reinterpret_cast<const Vec*>(base + j * stride + offset + 16 * q));
      transpose(r[0], r[1], r[2], r[3]);
    }
  }
  // Transposing t[0..3] and t[4..7] separately leaves words 0..3 of lane j in t[j] and words 4..7
  // in t[4 + j], which are stored as the two 16-byte halves of that lane's 32 bytes.
  static void store_cvs(const Vec (&h)[8], std::uint8_t* out) {
    Vec t[8] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]};
    transpose(t[0], t[1], t[2], t[3]);
    transpose(t[4], t[5], t[6], t[7]);
    for (std::size_t j = 0; j < 4; ++j) {
      _mm_storeu_si128(reinterpret_cast<Vec*>(out + 32 * j), t[j]);
      _mm_storeu_si128(reinterpret_cast<Vec*>(out + 32 * j + 16), t[4 + j]);
    }
  }
};

}  // namespace

// The remainder of count modulo 4 goes to hash_many_portable; for count 7, four inputs run here
// and three go to the portable kernel.
void hash_many_sse41(const std::uint8_t* base, std::size_t stride, std::size_t count, std::size_t blocks,
                     std::uint64_t counter, bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                     std::uint8_t flags_end, std::uint8_t* out) {
  hash_many_lanes<Sse41>(base, stride, count, blocks, counter, increment_counter, flags, flags_start, flags_end, out,
                         hash_many_portable);
}

}  // namespace corvinthal::blake3::detail

#pragma GCC pop_options

#endif
