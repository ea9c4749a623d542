// The sixteen-lane BLAKE3 kernel on AVX-512F. A target pragma compiles it for
// that instruction set, so the build needs no -m flag; the dispatcher calls
// it only where the processor (and the operating system) support AVX-512F.
// Beside twice the lanes of AVX2 it has a rotate instruction and 32
// registers, which hold the whole state and message without spilling.

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "sdk/core/encoding/blake3_kernels.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f")
// g++ 12's AVX-512 intrinsics pass an undefined vector as the unused merge
// source, which -Wmaybe-uninitialized reports at every inlined call site
// (fixed in g++ 13); the values are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "sdk/core/encoding/blake3_lanes.hpp"

namespace corvinthal::blake3::detail {
namespace {

struct Avx512 {
  using Vec = __m512i;
  static constexpr std::size_t kLanes = 16;

  static Vec add(Vec a, Vec b) { return _mm512_add_epi32(a, b); }
  static Vec xor_(Vec a, Vec b) { return _mm512_xor_si512(a, b); }
  static Vec set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static Vec rot16(Vec x) { return _mm512_ror_epi32(x, 16); }
  static Vec rot12(Vec x) { return _mm512_ror_epi32(x, 12); }
  static Vec rot8(Vec x) { return _mm512_ror_epi32(x, 8); }
  static Vec rot7(Vec x) { return _mm512_ror_epi32(x, 7); }
  static Vec load_u32(const std::uint32_t* p) { return _mm512_loadu_si512(p); }

  // Row j becomes lane j of every vector: v[k] holds word k of rows 0..15.
  static void transpose(Vec (&v)[16]) {
    // Within each 128-bit block: rows 4g..4g+3 side by side, so that u[g][k]
    // holds word 4L + k of those rows in block L.
    Vec u[4][4];
    for (int g = 0; g < 4; ++g) {
      const Vec t0 = _mm512_unpacklo_epi32(v[4 * g], v[4 * g + 1]);
      const Vec t1 = _mm512_unpackhi_epi32(v[4 * g], v[4 * g + 1]);
      const Vec t2 = _mm512_unpacklo_epi32(v[4 * g + 2], v[4 * g + 3]);
      const Vec t3 = _mm512_unpackhi_epi32(v[4 * g + 2], v[4 * g + 3]);
      u[g][0] = _mm512_unpacklo_epi64(t0, t2);
      u[g][1] = _mm512_unpackhi_epi64(t0, t2);
      u[g][2] = _mm512_unpacklo_epi64(t1, t3);
      u[g][3] = _mm512_unpackhi_epi64(t1, t3);
    }
    // Then the 128-bit blocks: word 4L + k gathers block L of u[0..3][k].
    for (int k = 0; k < 4; ++k) {
      const Vec ab_lo = _mm512_shuffle_i32x4(u[0][k], u[1][k], 0x44);
      const Vec ab_hi = _mm512_shuffle_i32x4(u[0][k], u[1][k], 0xEE);
      const Vec cd_lo = _mm512_shuffle_i32x4(u[2][k], u[3][k], 0x44);
      const Vec cd_hi = _mm512_shuffle_i32x4(u[2][k], u[3][k], 0xEE);
      v[k] = _mm512_shuffle_i32x4(ab_lo, cd_lo, 0x88);
      v[4 + k] = _mm512_shuffle_i32x4(ab_lo, cd_lo, 0xDD);
      v[8 + k] = _mm512_shuffle_i32x4(ab_hi, cd_hi, 0x88);
      v[12 + k] = _mm512_shuffle_i32x4(ab_hi, cd_hi, 0xDD);
    }
  }
  static void load_block(const std::uint8_t* base, std::size_t stride, std::size_t offset, Vec (&m)[16]) {
    for (std::size_t j = 0; j < 16; ++j) m[j] = _mm512_loadu_si512(base + j * stride + offset);
    transpose(m);
  }
  static void store_cvs(const Vec (&h)[8], std::uint8_t* out) {
    // The upper half of each transposed row is filler.
    Vec t[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]};
    for (int i = 8; i < 16; ++i) t[i] = _mm512_setzero_si512();
    transpose(t);
    for (std::size_t j = 0; j < 16; ++j)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), _mm512_castsi512_si256(t[j]));
  }
};

}  // namespace

void hash_many_avx512(const std::uint8_t* base, std::size_t stride, std::size_t count, std::size_t blocks,
                      std::uint64_t counter, bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                      std::uint8_t flags_end, std::uint8_t* out) {
  hash_many_lanes<Avx512>(base, stride, count, blocks, counter, increment_counter, flags, flags_start, flags_end, out,
                          hash_many_avx2);
}

}  // namespace corvinthal::blake3::detail

#pragma GCC diagnostic pop
#pragma GCC pop_options

#endif
