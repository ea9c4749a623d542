// The BLAKE3 compression written once over a lane type V, so that one source
// gives the portable kernel (one 32-bit lane) and the SIMD kernels (four,
// eight or sixteen inputs, one per lane).
//
// No include guard on purpose: each SIMD translation unit includes this file
// inside its own `#pragma GCC target` region, so that every function here is
// compiled for that instruction set. The unnamed namespace keeps each copy
// private to its unit. Everything this file needs must already be included
// outside the region: a standard header pulled in here would give its inline
// functions the wider target, and the linker could then pick those copies
// for callers on processors without it.
//
// V provides: Vec; kLanes; add, xor_, rot16, rot12, rot8, rot7 (right
// rotations); set1(u32); load_u32(const u32*) (one value per lane);
// load_block(base, stride, offset, Vec m[16]) (word i of the block at
// base + lane * stride + offset into m[i]); store_cvs(const Vec h[8], out)
// (lane j's eight words to out + 32 * j).

namespace corvinthal::blake3::detail {
namespace {

template <class V, class T = typename V::Vec>
[[gnu::always_inline]] inline void mix4(T& a0, T& a1, T& a2, T& a3, T& b0, T& b1, T& b2, T& b3, T& c0, T& c1,
                                        T& c2, T& c3, T& d0, T& d1, T& d2, T& d3, T x0, T x1, T x2, T x3,
                                        T y0, T y1, T y2, T y3) {
  // The four G functions of a half round, step by step, so that their
  // independent operations sit next to each other.
  a0 = V::add(V::add(a0, b0), x0);
  a1 = V::add(V::add(a1, b1), x1);
  a2 = V::add(V::add(a2, b2), x2);
  a3 = V::add(V::add(a3, b3), x3);
  d0 = V::rot16(V::xor_(d0, a0));
  d1 = V::rot16(V::xor_(d1, a1));
  d2 = V::rot16(V::xor_(d2, a2));
  d3 = V::rot16(V::xor_(d3, a3));
  c0 = V::add(c0, d0);
  c1 = V::add(c1, d1);
  c2 = V::add(c2, d2);
  c3 = V::add(c3, d3);
  b0 = V::rot12(V::xor_(b0, c0));
  b1 = V::rot12(V::xor_(b1, c1));
  b2 = V::rot12(V::xor_(b2, c2));
  b3 = V::rot12(V::xor_(b3, c3));
  a0 = V::add(V::add(a0, b0), y0);
  a1 = V::add(V::add(a1, b1), y1);
  a2 = V::add(V::add(a2, b2), y2);
  a3 = V::add(V::add(a3, b3), y3);
  d0 = V::rot8(V::xor_(d0, a0));
  d1 = V::rot8(V::xor_(d1, a1));
  d2 = V::rot8(V::xor_(d2, a2));
  d3 = V::rot8(V::xor_(d3, a3));
  c0 = V::add(c0, d0);
  c1 = V::add(c1, d1);
  c2 = V::add(c2, d2);
  c3 = V::add(c3, d3);
  b0 = V::rot7(V::xor_(b0, c0));
  b1 = V::rot7(V::xor_(b1, c1));
  b2 = V::rot7(V::xor_(b2, c2));
  b3 = V::rot7(V::xor_(b3, c3));
}

template <class V, std::size_t R, class T>
[[gnu::always_inline]] inline void full_round(T (&v)[16], const T (&m)[16]) {
  constexpr const auto& s = kSchedule[R];
  mix4<V>(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], v[15],
          m[s[0]], m[s[2]], m[s[4]], m[s[6]], m[s[1]], m[s[3]], m[s[5]], m[s[7]]);
  mix4<V>(v[0], v[1], v[2], v[3], v[5], v[6], v[7], v[4], v[10], v[11], v[8], v[9], v[15], v[12], v[13], v[14],
          m[s[8]], m[s[10]], m[s[12]], m[s[14]], m[s[9]], m[s[11]], m[s[13]], m[s[15]]);
}

// Compresses one block per lane into the chaining values h.
template <class V, class T>
[[gnu::always_inline]] inline void compress_lanes(T (&h)[8], const T (&m)[16], T counter_lo, T counter_hi,
                                                  T block_len, T flags) {
  T v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
             V::set1(kIv[0]), V::set1(kIv[1]), V::set1(kIv[2]), V::set1(kIv[3]),
             counter_lo, counter_hi, block_len, flags};
  full_round<V, 0>(v, m);
  full_round<V, 1>(v, m);
  full_round<V, 2>(v, m);
  full_round<V, 3>(v, m);
  full_round<V, 4>(v, m);
  full_round<V, 5>(v, m);
  full_round<V, 6>(v, m);
  for (int i = 0; i < 8; ++i) h[i] = V::xor_(v[i], v[i + 8]);
}

// Hashes V::kLanes inputs of `blocks` blocks each, one per lane.
template <class V>
[[gnu::always_inline]] inline void hash_lanes(const std::uint8_t* base, std::size_t stride, std::size_t blocks,
                                              std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                                              std::uint8_t flags_start, std::uint8_t flags_end,
                                              std::uint8_t* out) {
  using T = typename V::Vec;
  std::uint32_t lo[V::kLanes], hi[V::kLanes];
  for (std::size_t j = 0; j < V::kLanes; ++j) {
    const std::uint64_t c = counter + (increment_counter ? j : 0);
    lo[j] = static_cast<std::uint32_t>(c);
    hi[j] = static_cast<std::uint32_t>(c >> 32);
  }
  const T counter_lo = V::load_u32(lo), counter_hi = V::load_u32(hi);
  const T block_len = V::set1(kBlockLen);
  T h[8];
  for (int i = 0; i < 8; ++i) h[i] = V::set1(kIv[i]);
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    T m[16];
    for (std::size_t j = 0; j < V::kLanes; ++j) __builtin_prefetch(base + j * stride + (b + 4) * kBlockLen);
    V::load_block(base, stride, b * kBlockLen, m);
    compress_lanes<V>(h, m, counter_lo, counter_hi, block_len, V::set1(block_flags));
    block_flags = flags;
  }
  V::store_cvs(h, out);
}

// Runs the kernel of V over as many whole groups of V::kLanes inputs as
// there are and hands the rest to `narrower`.
template <class V>
[[gnu::always_inline]] inline void hash_many_lanes(const std::uint8_t* base, std::size_t stride, std::size_t count,
                                                   std::size_t blocks, std::uint64_t counter,
                                                   bool increment_counter, std::uint8_t flags,
                                                   std::uint8_t flags_start, std::uint8_t flags_end,
                                                   std::uint8_t* out, HashManyFn narrower) {
  while (count >= V::kLanes) {
    hash_lanes<V>(base, stride, blocks, counter, increment_counter, flags, flags_start, flags_end, out);
    base += V::kLanes * stride;
    if (increment_counter) counter += V::kLanes;
    out += V::kLanes * kCvLen;
    count -= V::kLanes;
  }
  if (count > 0 && narrower)
    narrower(base, stride, count, blocks, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace
}  // namespace corvinthal::blake3::detail
