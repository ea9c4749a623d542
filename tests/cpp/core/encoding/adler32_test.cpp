// Adler-32 with SIMD against zlib's own, across the block and reduction
// boundaries and on the bytes that make its sums largest.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sdk/core/encoding/adler32.hpp"

namespace corvinthal::adler32 {
namespace {

TEST(Adler32, MatchesZlibAcrossBoundaries) {
  std::mt19937 rng(9);
  std::vector<std::uint8_t> noise(200000);
  const std::vector<std::uint8_t>& noisy = noise;
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  const std::vector<std::uint8_t> all_ff(200000, 0xff);
  for (const auto* data : {&noisy, &all_ff}) {
    for (std::size_t n : {0u, 1u, 31u, 32u, 33u, 5535u, 5536u, 5552u, 5553u, 65536u, 200000u}) {
      const std::span<const std::uint8_t> bytes(data->data(), n);
      EXPECT_EQ(update(1, bytes), update_portable(1, bytes)) << n;
      // Carried on from a running value with both halves near the modulus.
      EXPECT_EQ(update(0xfff0fff0, bytes), update_portable(0xfff0fff0, bytes)) << n;
    }
  }
  // Unaligned starts.
  for (std::size_t off = 1; off < 40; off += 7)
    EXPECT_EQ(update(1, {noise.data() + off, 10000}), update_portable(1, {noise.data() + off, 10000})) << off;
}

}  // namespace
}  // namespace corvinthal::adler32
