/*
 * Checks the content-defined chunker against a step-by-step reference cutter written here. The
 * reference cuts each piece of the input inside a window of at most max bytes. Random sample data
 * is then chunked three ways: by the reference, by cutting all of it in memory, and by streaming
 * it through reads of varied sizes, and the three lists of chunk lengths must be equal. Other
 * tests check the gear tables against their MD5 rule, the rounding of the mask bits, the order of
 * the size-bound checks, edge inputs, and read errors.
 */
#include "sdk/artifact_storage/ingest/fastcdc.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <vector>

namespace corvinthal::artifact_storage::ingest {
namespace {

using Lengths = std::vector<std::size_t>;

// The cutting rule written out plainly, step by step, as the published
// algorithm states it: the reference for the tuned loop.
std::size_t reference_cut(const std::uint8_t* b, std::size_t n, std::size_t min, std::size_t avg,
                          std::size_t max) {
  // Content no longer than min is never cut, so it becomes a single chunk of n bytes.
  if (n <= min) return n;
  // end is where a chunk is forced when no cut is found: n itself, or max when more than max bytes
  // are available. center drops to n for short input so the second phase never starts past the
  // content.
  std::size_t end = n, center = avg;
  if (n > max) end = max;
  else if (n < center) center = n;
  // The small mask (bits + 1) applies before center and the large mask (bits - 1) after it. For
  // avg = 256, bits is 8, so MASKS[9] is used up to byte 256 and MASKS[7] from there on.
  const std::uint32_t bits = FastCdc::bits_for(static_cast<std::uint32_t>(avg));
  const std::uint64_t mask_s = MASKS[bits + 1], mask_l = MASKS[bits - 1];
  std::uint64_t hash = 0;
  // i counts byte pairs, so the first byte tested is 2 * (min / 2). With min >= 64 no cut can fall
  // at byte 0, which is why 0 can mean "no cut".
  std::size_t i = min / 2;
  // One phase of the two-byte loop; 0 when it found no cut.
  const auto phase = [&](std::size_t limit, std::uint64_t mask) -> std::size_t {
    for (; i < limit; ++i) {
      const std::size_t a = 2 * i;
      // The first byte of each pair is hashed with the shifted table and tested against the mask
      // shifted left one bit. The second byte is then added from the plain table and tested
      // against the mask itself.
      hash = (hash << 2) + GEAR_LS[b[a]];
      if ((hash & (mask << 1)) == 0) return a;
      hash += GEAR[b[a + 1]];
      if ((hash & mask) == 0) return a + 1;
    }
    return 0;
  };
  // Example: with n = 1000, min 64, avg 256 and max 1024, phase one tests bytes 64 to 255 with the
  // small mask. Phase two tests bytes 256 to 999 with the large mask, and if neither finds a cut
  // the chunk is 1000 bytes long.
  if (const std::size_t at = phase(center / 2, mask_s)) return at;
  if (const std::size_t at = phase(end / 2, mask_l)) return at;
  return end;
}

// Each cut sees at most max bytes, as a stream buffered in a window of max
// bytes does; with max >= avg that is the same as cutting the whole content.
Lengths reference_lengths(const std::vector<std::uint8_t>& data, std::size_t min, std::size_t avg,
                          std::size_t max) {
  Lengths out;
  for (std::size_t pos = 0; pos < data.size();) {
    // The last window is shorter than max when fewer bytes remain, and reference_cut then sees
    // only what is left.
    const std::size_t window = std::min(data.size() - pos, max);
    const std::size_t n = reference_cut(data.data() + pos, window, min, avg, max);
    out.push_back(n);
    pos += n;
  }
  return out;
}

FastCdc make(std::uint64_t min, std::uint64_t avg, std::uint64_t max) {
  // A failed create is reported with its error text before value() is read.
  auto c = FastCdc::create(min, avg, max);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
  return std::move(c).value();
}

Lengths memory_lengths(const FastCdc& cdc, const std::vector<std::uint8_t>& data) {
  Lengths out;
  // cut_all hands every chunk to the callback in order, so the recorded lengths follow the data.
  cut_all(cdc, data, [&](std::span<const std::uint8_t> c) { out.push_back(c.size()); });
  return out;
}

// Streams `data` through reads of the sizes `read_sizes` (cycled).
Lengths stream_lengths(const FastCdc& cdc, const std::vector<std::uint8_t>& data,
                       std::vector<std::size_t> read_sizes, std::uint64_t hint) {
  std::size_t pos = 0, turn = 0;
  StreamChunker chunker(
      cdc,
      [&](std::uint8_t* buf, std::size_t n) -> Result<std::size_t, IoError> {
        // Each read returns the smallest of the buffer space, the bytes left and the next size in
        // the cycle. Once the data is used up it returns 0.
        const std::size_t k = std::min({n, data.size() - pos, read_sizes[turn++ % read_sizes.size()]});
        std::copy_n(data.data() + pos, k, buf);
        pos += k;
        return k;
      },
      hint);
  Lengths out;
  for (;;) {
    auto c = chunker.next();
    EXPECT_TRUE(c.ok());
    // An empty chunk from next() marks the end of the stream. An error also stops the loop, after
    // it has been reported.
    if (!c.ok() || c->empty()) break;
    out.push_back(c->size());
  }
  // The chunker must have taken in every byte of the data, no more and no fewer.
  EXPECT_EQ(chunker.bytes_read(), data.size());
  return out;
}

// Random bytes with repeated regions, so that chunks recur.
std::vector<std::uint8_t> sample_data(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> d(n);
  for (auto& b : d) b = static_cast<std::uint8_t>(rng());
  // The first 5000 bytes are copied every n / 4 bytes, starting at n / 3. For n = 3,000,000 the
  // copies land at 1,000,000, 1,750,000 and 2,500,000, and the next position, 3,250,000, is past
  // the end.
  for (std::size_t at = n / 3; at + 5000 < n; at += n / 4) std::copy_n(d.begin(), 5000, d.begin() + at);
  return d;
}

TEST(FastCdc, GearTableFollowsItsMd5Rule) {
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  ASSERT_NE(md5, nullptr);
  // Entry i is the first 8 bytes of the MD5 digest of 64 bytes all equal to i, read big-endian.
  // The shifted table holds the same value shifted left one bit.
  for (unsigned i = 0; i < 256; ++i) {
    const std::vector<unsigned char> block(64, static_cast<unsigned char>(i));
    unsigned char d[16];
    ASSERT_EQ(EVP_Digest(block.data(), block.size(), d, nullptr, md5, nullptr), 1);
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | d[k];
    EXPECT_EQ(GEAR[i], v) << i;
    EXPECT_EQ(GEAR_LS[i], v << 1) << i;
  }
  EVP_MD_free(md5);
}

TEST(FastCdc, BitsRoundTheLogarithm) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {256, 8}, {4'194'304, 22}, {65'536, 16}, {2'896, 11}, {2'897, 12}, {3'000, 12}};
  for (auto [avg, bits] : cases) EXPECT_EQ(FastCdc::bits_for(avg), bits) << avg;
  const FastCdc c = make(64, 256, 1024);
  EXPECT_EQ(c.bits(), 8u);
}

TEST(FastCdc, BoundsAreCheckedInOrderOnTheWholeValue) {
  struct Case {
    std::uint64_t min, avg, max;
    const char* text;
  };
  // Bounds are checked in the order min, avg, max, so {0, 0, 0} reports only the min failure.
  const Case cases[] = {
      {63, 256, 1024, "assertion failed: min_size >= MINIMUM_MIN"},
      {1'048'577, 256, 1024, "assertion failed: min_size <= MINIMUM_MAX"},
      {64, 255, 1024, "assertion failed: avg_size >= AVERAGE_MIN"},
      {64, 4'194'305, 1024, "assertion failed: avg_size <= AVERAGE_MAX"},
      {64, 256, 1023, "assertion failed: max_size >= MAXIMUM_MIN"},
      {64, 256, 16'777'217, "assertion failed: max_size <= MAXIMUM_MAX"},
      {0, 0, 0, "assertion failed: min_size >= MINIMUM_MIN"},
      // Low 32 bits in range: refused, not wrapped.
      {(1ull << 32) + 64, 256, 1024, "assertion failed: min_size <= MINIMUM_MAX"},
      {64, (1ull << 32) + 256, 1024, "assertion failed: avg_size <= AVERAGE_MAX"},
      {64, 256, (1ull << 32) + 1024, "assertion failed: max_size <= MAXIMUM_MAX"},
  };
  for (const auto& c : cases) {
    auto r = FastCdc::create(c.min, c.avg, c.max);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
  // The inclusive limits of every bound are accepted.
  EXPECT_TRUE(FastCdc::create(64, 256, 1024).ok());
  EXPECT_TRUE(FastCdc::create(1'048'576, 4'194'304, 16'777'216).ok());
}

TEST(FastCdc, CutsAsThePublishedRuleInMemoryAndStreaming) {
  struct Sizes {
    std::size_t min, avg, max;
  };
  // The sizes include an odd min, a max below avg, and all three sizes equal.
  const Sizes sizes[] = {{64, 256, 1024},          {16'384, 65'536, 262'144}, {65, 300, 1'500},
                         {4'096, 16'384, 65'536}, {1'000, 8'192, 1'024},     {2'048, 2'048, 2'048}};
  const auto data = sample_data(3'000'000, 7);
  for (const auto& s : sizes) {
    SCOPED_TRACE(testing::Message() << s.min << "/" << s.avg << "/" << s.max);
    const FastCdc cdc = make(s.min, s.avg, s.max);
    const Lengths expected = reference_lengths(data, s.min, s.avg, s.max);
    ASSERT_GT(expected.size(), 3u);
    // The last chunk is left out because it holds whatever remains and may be shorter than min.
    for (std::size_t len : Lengths(expected.begin(), expected.end() - 1)) {
      // The first cut test falls on byte 2 * (min / 2): one short of min
      // when min is odd.
      EXPECT_GE(len, std::min(2 * (s.min / 2), s.max));
      EXPECT_LE(len, s.max);
    }
    EXPECT_EQ(memory_lengths(cdc, data), expected);
    // Reads of awkward sizes, a hint too small and one too large.
    EXPECT_EQ(stream_lengths(cdc, data, {1'000'000'000}, data.size()), expected);
    EXPECT_EQ(stream_lengths(cdc, data, {1, 7, 4'096, 65'537, 333}, 100), expected);
    EXPECT_EQ(stream_lengths(cdc, data, {s.max - 1, s.max + 1}, 1ull << 40), expected);
  }
}

TEST(FastCdc, EdgeCases) {
  const FastCdc small = make(64, 256, 1024);
  const FastCdc large = make(16'384, 65'536, 262'144);
  EXPECT_TRUE(memory_lengths(small, {}).empty());
  EXPECT_TRUE(stream_lengths(small, {}, {4096}, 0).empty());
  const auto data = sample_data(100'000, 3);
  for (const FastCdc* c : {&small, &large}) {
    const std::size_t min = c->min_size(), max = c->max_size();
    const std::vector<std::uint8_t> at_min(data.begin(), data.begin() + min);
    const std::vector<std::uint8_t> past_min(data.begin(), data.begin() + min + 1);
    // A chunk of exactly min bytes is returned whole by the n <= min rule.
    EXPECT_EQ(memory_lengths(*c, at_min), Lengths{min});
    // With min + 1 bytes and an even min, i starts at min / 2. Both phase limits are also (min +
    // 1) / 2 = min / 2, so no byte is tested and the cut falls at end = min + 1.
    EXPECT_EQ(memory_lengths(*c, past_min), Lengths{min + 1});
    const std::vector<std::uint8_t> zeros(3 * max, 0);
    // Zero-filled content must be cut into chunks of exactly max bytes, both in memory and when
    // streamed.
    EXPECT_EQ(memory_lengths(*c, zeros), (Lengths{max, max, max}));
    EXPECT_EQ(stream_lengths(*c, zeros, {12'345}, zeros.size()), (Lengths{max, max, max}));
  }
}

TEST(FastCdc, ReadErrorsReachTheCaller) {
  const FastCdc cdc = make(64, 256, 1024);
  int calls = 0;
  StreamChunker chunker(
      cdc,
      [&](std::uint8_t* buf, std::size_t n) -> Result<std::size_t, IoError> {
        // The first read returns 10 bytes, fewer than min, so next() has to read again. Every
        // later read fails with EIO, and next() must return that error with its errno code.
        if (calls++ > 0) return fail(IoError::from_errno(EIO));
        std::fill_n(buf, std::min<std::size_t>(n, 10), 1);
        return std::min<std::size_t>(n, 10);
      },
      5000);
  auto r = chunker.next();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, EIO);
}

}  // namespace
}  // namespace corvinthal::artifact_storage::ingest
