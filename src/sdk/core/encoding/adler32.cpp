#include "sdk/core/encoding/adler32.hpp"

#include <zlib.h>

#include <algorithm>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define CVT_ADLER_AVX2 1
#endif

namespace corvinthal::adler32 {

namespace {

constexpr std::uint32_t kBase = 65521;

#ifdef CVT_ADLER_AVX2

// 32 bytes at a time: a += the bytes; b += 32 * a (before the block) plus
// each byte weighted by 32 - its index. The sums wait in vectors and are
// reduced modulo 65521 before b could pass 32 bits: every kBlocks blocks
// (zlib's NMAX of 5552 bytes, rounded down to whole blocks).
__attribute__((target("avx2"))) std::uint32_t update_avx2(std::uint32_t adler, const std::uint8_t* p,
                                                          std::size_t n) {
  constexpr std::size_t kBlocks = 5552 / 32;
  std::uint32_t a = adler & 0xffff;
  std::uint32_t b = adler >> 16;
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                           14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  auto sum32 = [](__m256i v) __attribute__((target("avx2"))) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
  };
  while (n >= 32) {
    const std::size_t blocks = std::min(n / 32, kBlocks);
    __m256i va = zero;        // byte sums, in 64-bit lanes
    __m256i vb = zero;        // weighted sums
    __m256i va_before = zero; // a before each block, summed: times 32 later
    for (std::size_t i = 0; i < blocks; ++i, p += 32) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      va_before = _mm256_add_epi32(va_before, va);
      va = _mm256_add_epi32(va, _mm256_sad_epu8(bytes, zero));
      vb = _mm256_add_epi32(vb, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
    }
    const std::uint64_t block_bytes = blocks * 32;
    const std::uint64_t sum_a = sum32(va);
    b = static_cast<std::uint32_t>((b + std::uint64_t{a} * block_bytes + 32 * std::uint64_t{sum32(va_before)} +
                                    sum32(vb)) % kBase);
    a = static_cast<std::uint32_t>((a + sum_a) % kBase);
    n -= blocks * 32;
  }
  return update_portable((b << 16) | a, {p, n});
}

#endif  // CVT_ADLER_AVX2

}  // namespace

std::uint32_t update_portable(std::uint32_t adler, std::span<const std::uint8_t> data) {
  return static_cast<std::uint32_t>(adler32_z(adler, data.data(), data.size()));
}

std::uint32_t update(std::uint32_t adler, std::span<const std::uint8_t> data) {
#ifdef CVT_ADLER_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return update_avx2(adler, data.data(), data.size());
#endif
  return update_portable(adler, data);
}

}  // namespace corvinthal::adler32
