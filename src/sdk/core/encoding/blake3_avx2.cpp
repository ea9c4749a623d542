// The eight-lane BLAKE3 kernel on AVX2. A target pragma compiles it for that
// instruction set, so the build needs no -m flag; the dispatcher calls it
// only where the processor (and the operating system) support AVX2.

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "sdk/core/encoding/blake3_kernels.hpp"

#pragma GCC push_options
#pragma GCC target("avx2")

#include "sdk/core/encoding/blake3_lanes.hpp"

namespace corvinthal::blake3::detail {
namespace {

// Lane type for hash_many_lanes: each 256-bit vector holds the same 32-bit word of eight inputs,
// one per lane.
struct Avx2 {
  using Vec = __m256i;
  static constexpr std::size_t kLanes = 8;

  static Vec add(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
  static Vec xor_(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
  static Vec set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  // Rotations by whole bytes are one byte shuffle.
  static Vec rot16(Vec x) {
    // _mm256_shuffle_epi8 works within each 128-bit half, so the 16-byte pattern is written twice;
    // taking bytes 2,3,0,1 of each word rotates it right by 16.
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                                   0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  // AVX2 has no 32-bit rotate, so the rotation is a right shift by 12 ORed with a left shift by
  // 20, whose bits never overlap.
  static Vec rot12(Vec x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
  static Vec rot8(Vec x) {
    // Output byte 0 of each word takes input byte 1, and so on round the word, which is a right
    // rotation by 8.
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2,
                                                   3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static Vec rot7(Vec x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }
  static Vec load_u32(const std::uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const Vec*>(p)); }

  // Row j becomes lane j of every vector: v[k] holds word k of rows 0..7.
  static void transpose(Vec (&v)[8]) {
    // The 32-bit unpacks work per 128-bit half, so ab_0145 holds words 0 and 1 of rows 0 and 1 in
    // its low half and words 4 and 5 in its high half.
    const Vec ab_0145 = _mm256_unpacklo_epi32(v[0], v[1]), ab_2367 = _mm256_unpackhi_epi32(v[0], v[1]);
    const Vec cd_0145 = _mm256_unpacklo_epi32(v[2], v[3]), cd_2367 = _mm256_unpackhi_epi32(v[2], v[3]);
    const Vec ef_0145 = _mm256_unpacklo_epi32(v[4], v[5]), ef_2367 = _mm256_unpackhi_epi32(v[4], v[5]);
    const Vec gh_0145 = _mm256_unpacklo_epi32(v[6], v[7]), gh_2367 = _mm256_unpackhi_epi32(v[6], v[7]);
    // abcd_04 holds word 0 of rows 0..3 in its low half and word 4 in its high half.
    const Vec abcd_04 = _mm256_unpacklo_epi64(ab_0145, cd_0145), abcd_15 = _mm256_unpackhi_epi64(ab_0145, cd_0145);
    const Vec abcd_26 = _mm256_unpacklo_epi64(ab_2367, cd_2367), abcd_37 = _mm256_unpackhi_epi64(ab_2367, cd_2367);
    const Vec efgh_04 = _mm256_unpacklo_epi64(ef_0145, gh_0145), efgh_15 = _mm256_unpackhi_epi64(ef_0145, gh_0145);
    const Vec efgh_26 = _mm256_unpacklo_epi64(ef_2367, gh_2367), efgh_37 = _mm256_unpackhi_epi64(ef_2367, gh_2367);
    // 0x20 joins the two low halves, giving word k of rows 0..7; 0x31 joins the high halves,
    // giving word k + 4.
    v[0] = _mm256_permute2x128_si256(abcd_04, efgh_04, 0x20);
    v[4] = _mm256_permute2x128_si256(abcd_04, efgh_04, 0x31);
    v[1] = _mm256_permute2x128_si256(abcd_15, efgh_15, 0x20);
    v[5] = _mm256_permute2x128_si256(abcd_15, efgh_15, 0x31);
    v[2] = _mm256_permute2x128_si256(abcd_26, efgh_26, 0x20);
    v[6] = _mm256_permute2x128_si256(abcd_26, efgh_26, 0x31);
    v[3] = _mm256_permute2x128_si256(abcd_37, efgh_37, 0x20);
    v[7] = _mm256_permute2x128_si256(abcd_37, efgh_37, 0x31);
  }
  // The 64-byte block is read as two 32-byte halves; half 1 reads bytes 32..63 of each input,
  // which become m[8..15] after the transpose.
  static void load_block(const std::uint8_t* base, std::size_t stride, std::size_t offset, Vec (&m)[16]) {
    for (std::size_t half = 0; half < 2; ++half) {
      Vec r[8];
      for (std::size_t j = 0; j < 8; ++j)
        r[j] = _mm256_loadu_si256(reinterpret_cast<const Vec*>(base + j * stride + offset + 32 * half));
      transpose(r);
      for (std::size_t k = 0; k < 8; ++k) m[8 * half + k] = r[k];
    }
  }
  // The transpose works on a copy because h is const, and it leaves lane j's eight words in t[j],
  // which is stored at out + 32 * j.
  static void store_cvs(const Vec (&h)[8], std::uint8_t* out) {
    Vec t[8] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]};
    transpose(t);
    for (std::size_t j = 0; j < 8; ++j) _mm256_storeu_si256(reinterpret_cast<Vec*>(out + 32 * j), t[j]);
  }
};

}  // namespace

// The remainder of count modulo 8 goes to hash_many_sse41; for count 13, eight inputs run here and
// five go to SSE4.1, which runs four and leaves one to the portable kernel.
void hash_many_avx2(const std::uint8_t* base, std::size_t stride, std::size_t count, std::size_t blocks,
                    std::uint64_t counter, bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                    std::uint8_t flags_end, std::uint8_t* out) {
  hash_many_lanes<Avx2>(base, stride, count, blocks, counter, increment_counter, flags, flags_start, flags_end, out,
                        hash_many_sse41);
}

}  // namespace corvinthal::blake3::detail

#pragma GCC pop_options

#endif
