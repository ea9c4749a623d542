#include "sdk/core/encoding/blake3.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <random>
#include <string>
#include <vector>

#include "sdk/core/async/runtime.hpp"
#include "sdk/core/encoding/blake3_kernels.hpp"
#include "sdk/core/encoding/digest.hpp"
#include "support/processes.hpp"

namespace corvinthal {
namespace {

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

// The input of the published test vectors: byte i is i % 251, so no chunk
// repeats another at the same position.
std::string vector_input(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::vector<blake3::Simd> supported_levels() {
  std::vector<blake3::Simd> levels;
  for (auto l : {blake3::Simd::Portable, blake3::Simd::Sse41, blake3::Simd::Avx2, blake3::Simd::Avx512})
    if (blake3::simd_supported(l)) levels.push_back(l);
  return levels;
}

const char* level_name(blake3::Simd l) {
  switch (l) {
    case blake3::Simd::Portable: return "portable";
    case blake3::Simd::Sse41: return "sse4.1";
    case blake3::Simd::Avx2: return "avx2";
    case blake3::Simd::Avx512: return "avx512";
    default: return "best";
  }
}

TEST(Blake3, EmptyInputGivesThePublishedDigest) {
  EXPECT_EQ(blake3::hash_hex(std::string_view()),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Lengths on both sides of every block, chunk, kernel-batch, leaf and tree
// boundary, up to sizes that take the parallel path. Each is hashed on every
// kernel, one shot and in parallel, and compared with b3sum's digest.
TEST(Blake3, AgreesWithB3sumAroundEveryBoundary) {
  if (!cvt_test::find_program("b3sum")) GTEST_SKIP() << "b3sum is not installed (scripts/lib/setup.sh installs it)";
  const std::size_t lengths[] = {0,           1,          63,           64,          65,          1023,
                                 1024,        1025,       2048,         2049,        3072,        3073,
                                 8 * KiB - 1, 8 * KiB,    8 * KiB + 1,  16 * KiB - 1, 16 * KiB,   16 * KiB + 1,
                                 31 * KiB,    32 * KiB,   64 * KiB - 1, 64 * KiB,    64 * KiB + 1, 128 * KiB - 1,
                                 128 * KiB,   128 * KiB + 1, 1 * MiB - 1, 1 * MiB,   1 * MiB + 1, 3 * MiB + 5,
                                 8 * MiB,     9 * MiB + 1023};
  cvt_test::TempDir dir;
  std::vector<std::string> argv = {"b3sum", "--no-names"};
  for (std::size_t n : lengths) {
    const std::string name = "in-" + std::to_string(n);
    dir.write(name, vector_input(n));
    argv.push_back(dir.file(name));
  }
  const auto run = cvt_test::run_process(argv);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto expected = cvt_test::split_fields(run.out, '\n');
  ASSERT_EQ(expected.size(), std::size(lengths));

  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    const std::string input = vector_input(lengths[i]);
    EXPECT_EQ(blake3::hash_hex(input), expected[i]) << "length " << lengths[i];
    EXPECT_EQ(blake3::Hasher().update_parallel(input).finalize_hex(), expected[i])
        << "parallel, length " << lengths[i];
    for (auto level : supported_levels())
      EXPECT_EQ(blake3::Hasher(level).update(input).finalize_hex(), expected[i])
          << level_name(level) << ", length " << lengths[i];
  }
}

// Every split of a stream must give the digest of the whole: splits inside
// blocks and chunks, on their edges, a 30-byte head as the content-identity
// prefix gives, runs of single bytes, and parallel updates that start
// mid-chunk or on a subtree edge.
TEST(Blake3, AnySplitOfTheInputGivesTheOneShotDigest) {
  const std::string data = random_bytes(5 * MiB + 777, 17);
  const auto whole = blake3::hash(data);
  const std::vector<std::vector<std::size_t>> splits = {
      {1},
      {30},
      {63, 1, 960, 1},
      {64, 64, 896, 1024, 2048},
      {1023, 2},
      {1024, 1024, 4096},
      {30, 2 * MiB},
      {2 * MiB, 2 * MiB},
      {3 * KiB + 7, 1 * MiB + 3},
  };
  for (const bool parallel : {false, true}) {
    for (const auto& split : splits) {
      blake3::Hasher h;
      std::string_view rest = data;
      for (std::size_t n : split) {
        parallel ? h.update_parallel(rest.substr(0, n)) : h.update(rest.substr(0, n));
        rest.remove_prefix(n);
      }
      parallel ? h.update_parallel(rest) : h.update(rest);
      EXPECT_EQ(h.finalize(), whole) << (parallel ? "parallel " : "") << "split starting " << split[0];
    }
  }

  // Byte by byte across the first chunks, then finalized mid-stream (the
  // hasher stays usable) and compared with the hash of the prefix so far.
  blake3::Hasher h;
  for (std::size_t i = 0; i < 3 * KiB + 1; ++i) h.update(std::string_view(data).substr(i, 1));
  EXPECT_EQ(h.finalize(), blake3::hash(std::string_view(data).substr(0, 3 * KiB + 1)));
  h.update(std::string_view(data).substr(3 * KiB + 1));
  EXPECT_EQ(h.finalize(), whole);

  // Random splits, fed alternately to update and update_parallel.
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    blake3::Hasher r;
    std::string_view rest = data;
    bool parallel = round % 2;
    while (!rest.empty()) {
      const std::size_t n = std::min<std::size_t>(rest.size(), rng() % (rng() % 2 ? 5000 : 3 * MiB));
      parallel ? r.update_parallel(rest.substr(0, n)) : r.update(rest.substr(0, n));
      rest.remove_prefix(n);
      parallel = !parallel;
    }
    EXPECT_EQ(r.finalize(), whole) << "round " << round;
  }

  h.reset();
  EXPECT_EQ(h.update(data).finalize(), whole);
}

// Each SIMD kernel against the portable one for every lane count, with
// counters that carry into the high word, for chunks and for parent nodes.
TEST(Blake3, EachKernelMatchesThePortableOne) {
  using blake3::detail::HashManyFn;
  std::vector<std::pair<const char*, HashManyFn>> kernels;
#if defined(__x86_64__)
  if (blake3::simd_supported(blake3::Simd::Sse41)) kernels.emplace_back("sse4.1", blake3::detail::hash_many_sse41);
  if (blake3::simd_supported(blake3::Simd::Avx2)) kernels.emplace_back("avx2", blake3::detail::hash_many_avx2);
  if (blake3::simd_supported(blake3::Simd::Avx512))
    kernels.emplace_back("avx512", blake3::detail::hash_many_avx512);
#endif
  if (kernels.empty()) GTEST_SKIP() << "no SIMD kernel runs on this processor";
  const std::string input = random_bytes(40 * 1024, 3);
  const auto* base = reinterpret_cast<const std::uint8_t*>(input.data());
  struct Case {
    std::size_t stride, blocks;
    std::uint64_t counter;
    bool increment;
    std::uint8_t flags, start, end;
  };
  const Case cases[] = {
      {1024, 16, 0, true, 0, blake3::detail::kChunkStart, blake3::detail::kChunkEnd},
      {1024, 16, (std::uint64_t{1} << 32) - 5, true, 0, blake3::detail::kChunkStart, blake3::detail::kChunkEnd},
      {1000, 3, 0xFFFF'FFFF'FFFF'FFF0u, true, 0, 1, 2},
      {64, 1, 0, false, blake3::detail::kParent, 0, 0},
      {64, 1, 7, false, blake3::detail::kParent | blake3::detail::kRoot, 0, 0},
  };
  for (const auto& c : cases) {
    for (std::size_t count = 1; count <= 39; ++count) {
      std::vector<std::uint8_t> want(count * 32), got(count * 32);
      blake3::detail::hash_many_portable(base, c.stride, count, c.blocks, c.counter, c.increment, c.flags, c.start,
                                         c.end, want.data());
      for (const auto& [name, kernel] : kernels) {
        kernel(base, c.stride, count, c.blocks, c.counter, c.increment, c.flags, c.start, c.end, got.data());
        EXPECT_EQ(got, want) << name << ", " << count << " inputs, counter " << c.counter;
      }
    }
  }
}

// Called from a thread of the data-parallel pool itself, with every other
// thread of the pool busy, update_parallel must still finish (the caller
// hashes what no helper picks up) and agree with the one-shot digest.
TEST(Blake3, ParallelUpdateFinishesOnABusyPool) {
  auto& rt = runtime::Runtime::get();
  const auto data = std::make_shared<const std::string>(vector_input(6 * MiB + 3));
  const auto want = blake3::hash(*data);
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  struct Release {
    std::shared_ptr<std::promise<void>> p;
    ~Release() { p->set_value(); }
  } release_on_exit{release};
  for (std::size_t i = 1; i < rt.parallel_threads(); ++i)
    boost::asio::post(rt.parallel_pool(), [released] { released.wait(); });
  auto result = std::make_shared<std::promise<blake3::Digest>>();
  auto got = result->get_future();
  boost::asio::post(rt.parallel_pool(),
                    [data, result] { result->set_value(blake3::Hasher().update_parallel(*data).finalize()); });
  ASSERT_EQ(got.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  EXPECT_EQ(got.get(), want);
}

}  // namespace
}  // namespace corvinthal
