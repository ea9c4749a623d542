#include <algorithm>
#include <cstdlib>

#include "sdk/desktop/png.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define CVT_PNG_AVX2 1
#endif

namespace corvinthal::desktop::detail {

namespace {

// Filtering works on raw bytes only (never on filtered ones), so every byte
// of a row is filtered independently of the others: the five candidates
// are computed side by side, 32 bytes at a time where AVX2 is there.

constexpr std::size_t kBpp = 4;
enum : std::uint8_t { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4, kTypes = 5 };

// The magnitude of a filtered byte taken as a signed value.
inline unsigned magnitude(std::uint8_t v) { return v < 128 ? v : 256u - v; }

inline std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const int pa = std::abs(int{b} - int{c});
  const int pb = std::abs(int{a} - int{c});
  const int pc = std::abs(int{a} + int{b} - 2 * int{c});
  return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// Byte x filtered with `type`, given its left (a), upper (b) and upper-left
// (c) neighbours.
inline std::uint8_t filtered(std::uint8_t type, std::uint8_t x, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  switch (type) {
    case Sub: return static_cast<std::uint8_t>(x - a);
    case Up: return static_cast<std::uint8_t>(x - b);
    case Average: return static_cast<std::uint8_t>(x - ((unsigned{a} + b) >> 1));
    case Paeth: return static_cast<std::uint8_t>(x - paeth(a, b, c));
    default: return x;
  }
}

// Bytes [from, to) of the row, one at a time; the first pixel has nothing
// on its left (a = c = 0).
void costs_scalar(const std::uint8_t* x, const std::uint8_t* b, std::size_t from, std::size_t to,
                  std::uint64_t* cost) {
  for (std::size_t i = from; i < to; ++i) {
    const std::uint8_t a = i < kBpp ? 0 : x[i - kBpp];
    const std::uint8_t c = i < kBpp ? 0 : b[i - kBpp];
    for (std::uint8_t t = 0; t < kTypes; ++t) cost[t] += magnitude(filtered(t, x[i], a, b[i], c));
  }
}

void apply_scalar(std::uint8_t type, const std::uint8_t* x, const std::uint8_t* b, std::size_t from,
                  std::size_t to, std::uint8_t* out) {
  for (std::size_t i = from; i < to; ++i)
    out[i] = filtered(type, x[i], i < kBpp ? 0 : x[i - kBpp], b[i], i < kBpp ? 0 : b[i - kBpp]);
}

#ifdef CVT_PNG_AVX2

#define CVT_AVX2 __attribute__((target("avx2")))

CVT_AVX2 inline __m256i paeth_avx2(__m256i a, __m256i b, __m256i c) {
  // Per 16-bit lane: the bytes widened, the three distances, the choice,
  // and the predictors packed back (unpack and pack both work within each
  // 128-bit half, so the byte order comes back as it was).
  const __m256i zero = _mm256_setzero_si256();
  auto pick = [&](__m256i a16, __m256i b16, __m256i c16) CVT_AVX2 {
    const __m256i bc = _mm256_sub_epi16(b16, c16);
    const __m256i ac = _mm256_sub_epi16(a16, c16);
    const __m256i pa = _mm256_abs_epi16(bc);
    const __m256i pb = _mm256_abs_epi16(ac);
    const __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(ac, bc));
    const __m256i not_a = _mm256_or_si256(_mm256_cmpgt_epi16(pa, pb), _mm256_cmpgt_epi16(pa, pc));
    const __m256i b_or_c = _mm256_blendv_epi8(b16, c16, _mm256_cmpgt_epi16(pb, pc));
    return _mm256_blendv_epi8(a16, b_or_c, not_a);
  };
  const __m256i lo = pick(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero), _mm256_unpacklo_epi8(c, zero));
  const __m256i hi = pick(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero), _mm256_unpackhi_epi8(c, zero));
  return _mm256_packus_epi16(lo, hi);
}

template <std::uint8_t Type>
CVT_AVX2 inline __m256i filtered_avx2(__m256i x, __m256i a, __m256i b, __m256i c) {
  if constexpr (Type == Sub) return _mm256_sub_epi8(x, a);
  if constexpr (Type == Up) return _mm256_sub_epi8(x, b);
  if constexpr (Type == Average) {
    // avg_epu8 rounds up; the filter rounds down.
    const __m256i odd = _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1));
    return _mm256_sub_epi8(x, _mm256_sub_epi8(_mm256_avg_epu8(a, b), odd));
  }
  if constexpr (Type == Paeth) return _mm256_sub_epi8(x, paeth_avx2(a, b, c));
  return x;
}

// The costs of the types First..Last over the row: the first pixel byte
// by byte, then 32 bytes per step; a row that does not end on a step ends
// with one more step over its last 32 bytes, the bytes already counted
// masked out.
template <std::uint8_t First, std::uint8_t Last>
CVT_AVX2 void costs_avx2(const std::uint8_t* x, const std::uint8_t* b, std::size_t len, std::uint64_t* cost) {
  // Short rows go byte by byte.
  const bool short_row = len < kBpp + 32;
  std::uint64_t scalar[kTypes] = {};
  costs_scalar(x, b, 0, short_row ? len : kBpp, scalar);
  for (int t = First; t <= Last; ++t) cost[t] = scalar[t];
  if (short_row) return;
  // The magnitude of a signed byte is its absolute value read as unsigned
  // (128 for -128); sad_epu8 against zero sums eight of them into 64 bits.
  const __m256i zero = _mm256_setzero_si256();
  __m256i sums[kTypes] = {zero, zero, zero, zero, zero};
  auto step = [&](std::size_t i, __m256i keep) CVT_AVX2 {
    const __m256i vx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i - kBpp));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i vc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i - kBpp));
    auto add = [&](int t, __m256i f) CVT_AVX2 {
      const __m256i m = _mm256_and_si256(_mm256_abs_epi8(f), keep);
      sums[t] = _mm256_add_epi64(sums[t], _mm256_sad_epu8(m, zero));
    };
    if constexpr (First <= None && None <= Last) add(None, filtered_avx2<None>(vx, va, vb, vc));
    if constexpr (First <= Sub && Sub <= Last) add(Sub, filtered_avx2<Sub>(vx, va, vb, vc));
    if constexpr (First <= Up && Up <= Last) add(Up, filtered_avx2<Up>(vx, va, vb, vc));
    if constexpr (First <= Average && Average <= Last) add(Average, filtered_avx2<Average>(vx, va, vb, vc));
    if constexpr (First <= Paeth && Paeth <= Last) add(Paeth, filtered_avx2<Paeth>(vx, va, vb, vc));
  };
  const __m256i all = _mm256_set1_epi8(-1);
  std::size_t i = kBpp;
  for (; i + 32 <= len; i += 32) step(i, all);
  if (i < len) {
    // Byte k of the last step is new when k >= 32 - (len - i).
    const __m256i index = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                           21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    const auto seen = static_cast<char>(32 - (len - i));
    step(len - 32, _mm256_cmpgt_epi8(index, _mm256_set1_epi8(static_cast<char>(seen - 1))));
  }
  for (int t = First; t <= Last; ++t) {
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums[t]);
    cost[t] += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  }
}

template <std::uint8_t Type>
CVT_AVX2 void apply_avx2(const std::uint8_t* x, const std::uint8_t* b, std::size_t len, std::uint8_t* out) {
  apply_scalar(Type, x, b, 0, std::min(len, kBpp), out);
  if (len < kBpp + 32) {
    apply_scalar(Type, x, b, kBpp, len, out);
    return;
  }
  auto step = [&](std::size_t i) CVT_AVX2 {
    const __m256i vx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i - kBpp));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i vc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i - kBpp));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), filtered_avx2<Type>(vx, va, vb, vc));
  };
  std::size_t i = kBpp;
  for (; i + 32 <= len; i += 32) step(i);
  // The last 32 bytes again: the overlap is written twice, the same.
  if (i < len) step(len - 32);
}

CVT_AVX2 void filter_row_avx2(const std::uint8_t* row, const std::uint8_t* above, std::size_t len,
                              std::uint8_t* out) {
  std::uint64_t cost[kTypes] = {};
  costs_avx2<None, Average>(row, above, len, cost);
  std::uint8_t best = None;
  for (std::uint8_t t = Sub; t < Paeth; ++t)
    if (cost[t] < cost[best]) best = t;
  // Paeth, the dearest to compute, can only tie with a cost of 0, and the
  // lower type wins a tie; a row like the one above it (Up costs 0) is
  // common on a desktop.
  if (cost[best] > 0) {
    costs_avx2<Paeth, Paeth>(row, above, len, cost);
    if (cost[Paeth] < cost[best]) best = Paeth;
  }
  out[0] = best;
  switch (best) {
    case None: apply_avx2<None>(row, above, len, out + 1); break;
    case Sub: apply_avx2<Sub>(row, above, len, out + 1); break;
    case Up: apply_avx2<Up>(row, above, len, out + 1); break;
    case Average: apply_avx2<Average>(row, above, len, out + 1); break;
    default: apply_avx2<Paeth>(row, above, len, out + 1); break;
  }
}

#endif  // CVT_PNG_AVX2

void filter_row_scalar(const std::uint8_t* row, const std::uint8_t* above, std::size_t len, std::uint8_t* out) {
  std::uint64_t cost[kTypes] = {};
  costs_scalar(row, above, 0, len, cost);
  std::uint8_t best = None;
  for (std::uint8_t t = Sub; t < kTypes; ++t)
    if (cost[t] < cost[best]) best = t;
  out[0] = best;
  apply_scalar(best, row, above, 0, len, out + 1);
}

using FilterRow = void (*)(const std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t*);

FilterRow pick_filter_row() {
#ifdef CVT_PNG_AVX2
  if (__builtin_cpu_supports("avx2")) return filter_row_avx2;
#endif
  return filter_row_scalar;
}

}  // namespace

void filter_row(const std::uint8_t* row, const std::uint8_t* above, std::size_t len, std::uint8_t* out) {
  static const FilterRow chosen = pick_filter_row();
  chosen(row, above, len, out);
}

void filter_row_portable(const std::uint8_t* row, const std::uint8_t* above, std::size_t len, std::uint8_t* out) {
  filter_row_scalar(row, above, len, out);
}

}  // namespace corvinthal::desktop::detail
