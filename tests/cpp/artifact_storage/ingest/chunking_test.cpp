/*
 * Tests chunk_source, which turns a ChunkTask into a ChunkedSource holding a git blob id and a
 * list of SHA-256 chunks. Its blob ids are checked against what the git command line computes, and
 * its chunks must tile the content exactly. A path and the same bytes in memory must be cut
 * identically, and resuming from known leading chunks must reproduce a full pass. Each failing
 * input must give a fixed error variant and message prefix. git_blob_hasher's header handling and
 * the hashes collect_chunk_hashes keeps are checked too.
 */
#include "sdk/artifact_storage/ingest/chunking.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>

#include "support/process.hpp"

namespace corvinthal::artifact_storage::ingest {
namespace {

using cvt_test::TempDir;

// Seeded, so each size yields the same content on every run.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> d(n);
  for (auto& b : d) b = static_cast<std::uint8_t>(rng());
  return d;
}

std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Default sizes are a minimum of 16384, an average of 65536 and a maximum of 262144 bytes. whole
// asks for the content as a single chunk instead of cut.
ChunkTask task_for(SourceKind kind, bool whole, std::uint64_t min = 16'384,
                   std::uint64_t avg = 65'536, std::uint64_t max = 262'144) {
  return ChunkTask{"repo/file", std::move(kind), MODE_FILE, min, avg, max, whole};
}

// On failure it records the error and returns an empty ChunkedSource, so the case reports the
// error and the later checks run against an empty result.
ChunkedSource chunk_ok(ChunkTask task) {
  auto r = chunk_source(std::move(task));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? std::move(r).value() : ChunkedSource{};
}

// --no-filters makes git hash the bytes as stored, with no attribute or line-ending conversion.
// Only the first output line is kept.
std::string git_hash_object(const std::string& file) {
  const auto r = cvt_test::run_process({"git", "hash-object", "--no-filters", file});
  EXPECT_EQ(r.exit_code, 0);
  return r.out.substr(0, r.out.find('\n'));
}

// Every chunk is the SHA-256 of its slice of the content, and the slices
// tile the content.
void expect_chunks_cover(const ChunkedSource& s, const std::vector<std::uint8_t>& content) {
  std::size_t pos = 0;
  for (const Chunk& c : s.chunks) {
    // Stops before the span would run past the content when chunk lengths add up to more than its
    // size.
    ASSERT_LE(pos + c.length, content.size());
    EXPECT_EQ(c.hash, digest::Sha256::of(std::span(content.data() + pos, c.length)));
    pos += c.length;
  }
  EXPECT_EQ(pos, content.size());
}

TEST(ChunkSource, BlobIdsMatchGitAndChunksTileTheContent) {
  TempDir dir;
  // Sizes around the 16384 minimum: 0 gives an empty source, 16384 and 16385 sit at and just past
  // the minimum, and 3000000 spans many chunks.
  for (std::size_t size : {0ul, 1ul, 16'384ul, 16'385ul, 100'000ul, 3'000'000ul}) {
    SCOPED_TRACE(size);
    auto content = random_bytes(size, static_cast<unsigned>(size));
    // Repeated regions make some chunks recur.
    if (size > 1'000'000) std::copy_n(content.begin(), 600'000, content.begin() + 1'500'000);
    const std::string file = dir / fmt::format("f{}", size);
    dir.write(fmt::format("f{}", size), as_text(content));
    // Git computes the reference id from the file on disk, and both the path source and the bytes
    // source are checked against it.
    const std::string git_id = git_hash_object(file);

    for (bool whole : {false, true}) {
      SCOPED_TRACE(whole);
      const ChunkedSource from_path = chunk_ok(task_for(source::Path{file}, whole));
      const ChunkedSource from_bytes = chunk_ok(task_for(source::Bytes{content}, whole));
      EXPECT_EQ(from_path.blob_oid, git_id);
      EXPECT_EQ(from_bytes.blob_oid, git_id);
      // A path and its bytes in memory must be cut at the same offsets with the same hashes.
      EXPECT_EQ(from_path.chunks, from_bytes.chunks);
      EXPECT_EQ(from_path.chunked, !whole);
      expect_chunks_cover(from_path, content);
      if (whole) {
        // Whole means one chunk covering everything, or none for empty content.
        EXPECT_EQ(from_path.chunks.size(), size ? 1u : 0u);
      }
      EXPECT_EQ(from_path.path, "repo/file");
      EXPECT_EQ(from_path.mode, MODE_FILE);
      // The result keeps the task's path, mode and source kind.
      EXPECT_TRUE(std::holds_alternative<source::Path>(from_path.kind));
    }
  }
}

TEST(ChunkSource, EdgeSizes) {
  const auto content = random_bytes(20'000, 1);
  const std::vector<std::uint8_t> empty;
  for (bool whole : {false, true}) {
    const ChunkedSource e = chunk_ok(task_for(source::Bytes{empty}, whole));
    // An empty source still gets a blob id, the same whether whole or not, but no chunks.
    EXPECT_EQ(e.blob_oid, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    EXPECT_TRUE(e.chunks.empty());
  }
  // At and just past the 16384 minimum, the content stays one chunk of its full length.
  for (std::size_t n : {16'384ul, 16'385ul}) {
    const std::vector<std::uint8_t> part(content.begin(), content.begin() + n);
    const ChunkedSource s = chunk_ok(task_for(source::Bytes{part}, false));
    ASSERT_EQ(s.chunks.size(), 1u);
    EXPECT_EQ(s.chunks[0].length, n);
  }
  const std::vector<std::uint8_t> zeros(3 * 1024, 0);
  // With a minimum of 64, an average of 256 and a maximum of 1024, 3072 zero bytes give three
  // chunks, each cut at the 1024 maximum. The first and last share a hash because their bytes are
  // identical.
  const ChunkedSource z = chunk_ok(task_for(source::Bytes{zeros}, false, 64, 256, 1024));
  ASSERT_EQ(z.chunks.size(), 3u);
  for (const auto& c : z.chunks) EXPECT_EQ(c.length, 1024u);
  EXPECT_EQ(z.chunks[0].hash, z.chunks[2].hash);
}

TEST(ChunkSource, PathWithChunksResumesAfterTheKnownChunks) {
  TempDir dir;
  const auto content = random_bytes(2'000'000, 9);
  dir.write("big", as_text(content));
  const std::string file = dir / "big";
  // The reference is an ordinary pass over the whole file, with more than six chunks so that four
  // can be given as known.
  const ChunkedSource full = chunk_ok(task_for(source::Path{file}, false));
  ASSERT_GT(full.chunks.size(), 6u);

  // Known chunks covering the whole file: exactly those, no blob id.
  const ChunkedSource all = chunk_ok(task_for(source::PathWithChunks{file, full.chunks}, false));
  EXPECT_EQ(all.chunks, full.chunks);
  EXPECT_EQ(all.blob_oid, "");
  EXPECT_TRUE(all.chunked);

  // Known leading chunks: the rest is cut as a full pass would, whole or not.
  for (bool whole : {false, true}) {
    // The reference's first four chunks stand in for work already done.
    const std::vector<Chunk> lead(full.chunks.begin(), full.chunks.begin() + 4);
    const ChunkedSource resumed = chunk_ok(task_for(source::PathWithChunks{file, lead}, whole));
    EXPECT_EQ(resumed.chunks, full.chunks);
    EXPECT_EQ(resumed.blob_oid, "");
    EXPECT_TRUE(std::holds_alternative<source::PathWithChunks>(resumed.kind));
  }
}

TEST(ChunkSource, Failures) {
  TempDir dir;
  const auto missing = dir / "missing";
  dir.write("small", "hello");
  const std::string small = dir / "small";

  // Each case names the expected variant and a prefix of the displayed error. The /proc case gives
  // only a prefix because the actual size follows it.
  struct Case {
    ChunkTask task;
    SdkError::Variant variant;
    std::string display;
  };
  std::vector<Case> cases;
  cases.push_back({task_for(source::KnownOid{"e69de29bb2d1d6434b8b29ae775ad8c2e48c5391"}, true),
                   SdkError::Variant::Client,
                   "Client error: source kind carries no full byte stream to hash"});
  cases.push_back({task_for(source::KnownOid{"x"}, false), SdkError::Variant::Client,
                   "Client error: source kind carries no full byte stream to chunk"});
  cases.push_back({task_for(source::Path{missing}, false), SdkError::Variant::Io,
                   "No such file or directory (os error 2)"});
  cases.push_back({task_for(source::Path{missing}, true), SdkError::Variant::Io,
                   "No such file or directory (os error 2)"});
  cases.push_back({task_for(source::PathWithChunks{missing, {}}, false), SdkError::Variant::Io,
                   "No such file or directory (os error 2)"});
  // A minimum of 63 is below the smallest allowed; the 64 used in EdgeSizes is accepted.
  cases.push_back({task_for(source::Path{small}, false, 63), SdkError::Variant::Client,
                   "Client error: chunking task failed: assertion failed: min_size >= MINIMUM_MIN"});
  // A maximum of 2^32 + 4096 exceeds the largest allowed.
  cases.push_back({task_for(source::Bytes{{1, 2}}, false, 64, 256, (1ull << 32) + 4096),
                   SdkError::Variant::Client,
                   "Client error: chunking task failed: assertion failed: max_size <= MAXIMUM_MAX"});
  // A file whose size is not what its metadata said when it was opened
  // (here: /proc files, which report size 0).
  cases.push_back({task_for(source::Path{"/proc/self/status"}, false), SdkError::Variant::Client,
                   "Client error: chunking failed: /proc/self/status changed size while it was read "
                   "(0 bytes expected, "});
  for (auto& c : cases) {
    auto r = chunk_source(std::move(c.task));
    ASSERT_FALSE(r.ok()) << c.display;
    EXPECT_EQ(r.error().variant(), c.variant) << c.display;
    // Only the first display.size() characters are compared, so text after the prefix may vary.
    EXPECT_EQ(r.error().display().substr(0, c.display.size()), c.display);
  }
  // Whole sizes are not cut to 32 bits, and the file is not read to find
  // out: a sparse file of 4 GiB.
  dir.write("huge", "");
  const std::string huge = dir / "huge";
  // truncate extends the empty file to 2^32 bytes without writing data. That is one more than the
  // 4294967295 a chunk length can hold.
  ASSERT_EQ(::truncate(huge.c_str(), (1ll << 32)), 0);
  auto r = chunk_source(task_for(source::Path{huge}, true));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Client error: " + huge +
                                     " is too large to hash whole: 4294967296 bytes, a chunk "
                                     "holds at most 4294967295");
}

TEST(ChunkSource, GitBlobHasherAbsorbsTheHeader) {
  // 11 is the length of the content given to update; the hasher receives it in advance to form the
  // blob header.
  auto h = git_blob_hasher(11);
  h.update(std::string_view("hello world"));
  const auto id = h.finish();
  EXPECT_EQ(digest::hex_lower(id), "95d09f2b10159347eece71399a7e2e907ea3df4f");
}

// Every chunk has length 1; only the hashes matter to collect_chunk_hashes here.
ChunkedSource with_chunks(std::vector<ChunkHash> hashes) {
  ChunkedSource s;
  for (const auto& h : hashes) s.chunks.push_back(Chunk{h, 1});
  return s;
}

TEST(CollectChunkHashes, KeepsWantedHashesOfSourcesThatTakePart) {
  const auto h = [](std::uint8_t v) {
    ChunkHash x{};
    x.fill(v);
    return x;
  };
  std::vector<ChunkedSource> sources = {with_chunks({h(1), h(2)}), with_chunks({h(2), h(3)}),
                                        with_chunks({h(4)}),       with_chunks({h(5)}),
                                        with_chunks({h(6)}),       with_chunks({h(7)})};
  // Source 3's skip flag is false, so only its deleted mark keeps h(5) out of the result.
  sources[3].deleted = true;
  sources[4].known_oid = true;
  const ChunkHashSet wanted = {h(1), h(2), h(4), h(5), h(6), h(7), h(9)};
  // Four flags for six sources: the last two sources are not looked at.
  const std::vector<bool> skip = {false, false, true, false};
  // Traced: source 0 gives h(1) and h(2). Source 1 repeats h(2), kept once in the set, and its
  // h(3) is not wanted. Source 2 is skipped by its flag, and h(9) is wanted but belongs to no
  // source.
  const ChunkHashSet got = collect_chunk_hashes(sources, skip, wanted);
  EXPECT_EQ(got, (ChunkHashSet{h(1), h(2)}));
  // An empty wanted set keeps nothing.
  EXPECT_TRUE(collect_chunk_hashes(sources, skip, {}).empty());
}

}  // namespace
}  // namespace corvinthal::artifact_storage::ingest
