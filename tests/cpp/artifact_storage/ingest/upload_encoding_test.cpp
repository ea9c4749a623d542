// Byte layouts of uploads, how files and hashes are grouped, hash texts from
// the service, and staged packs read back by the zstd CLI.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/artifact_storage/ingest/chunk_reader.hpp"
#include "sdk/artifact_storage/ingest/hash_hex.hpp"
#include "sdk/artifact_storage/ingest/staged_pack.hpp"
#include "sdk/artifact_storage/ingest/upload_frames.hpp"
#include "sdk/core/encoding/digest.hpp"
#include "support/process.hpp"

namespace corvinthal::artifact_storage::ingest {
namespace {

// Gives the SHA-256 of a string's bytes, viewed as unsigned bytes without copying, so test chunks
// carry the id of their content.
ChunkHash hash_of(std::string_view bytes) {
  return digest::Sha256::of(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Copies the hash bytes unchanged into a string so an expected frame can be assembled by plain
// concatenation.
std::string raw(const ChunkHash& h) { return std::string(reinterpret_cast<const char*>(h.data()), h.size()); }

// A frame is the 32 raw hash bytes, then the data length as four big-endian bytes, then the data:
// "hello" gives 32 + 4 + 5 = 41 bytes.
TEST(ChunkFrames, FrameIsRawHashBigEndianLengthAndBytes) {
  ChunkHash h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i);
  std::string body;
  append_chunk_frame(body, h, "hello");
  EXPECT_EQ(body, raw(h) + std::string("\x00\x00\x00\x05", 4) + "hello");

  body.clear();
  // append_frame_header writes only hash and length, so everything after offset 32 is the length
  // field, most significant byte first.
  append_frame_header(body, h, 0x01020304);
  EXPECT_EQ(body.substr(32), std::string("\x01\x02\x03\x04", 4));
}

TEST(ChunkFrames, BodyIsHandedOverOnceItReachesTheLimitWithTheLastFrameWhole) {
  // Limit 100, chunks of 60: one frame (96 bytes) stays below, two pass it.
  ChunkBodyBuilder builder(100);
  const std::string chunk(60, 'x');
  std::vector<std::string> bodies;
  // Trace: each frame is 32 + 4 + 60 = 96 bytes; after the second append the body is 192, full()
  // holds and take() empties it; the fourth append does the same; the fifth leaves 96.
  for (int i = 0; i < 5; ++i) {
    builder.append(hash_of(chunk), chunk);
    if (builder.full()) bodies.push_back(builder.take());
  }
  // The loop only takes full bodies, so a tail below the limit has to be collected here.
  if (!builder.empty()) bodies.push_back(builder.take());
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0].size(), 192u);
  EXPECT_EQ(bodies[1].size(), 192u);
  EXPECT_EQ(bodies[2].size(), 96u);
  EXPECT_TRUE(builder.empty());
}

TEST(ChunkFrames, FramesAreReadFromFilesAndBytesSkippingWhatIsNotWanted) {
  cvt_test::TempDir dir;
  dir.write("f", "aaaabbbbbbcc");
  source::Path file{dir.file("f")};
  source::Bytes inline_bytes{{'a', 'a', 'a', 'a', 'b', 'b', 'b', 'b', 'b', 'b', 'c', 'c'}};
  // The same steps run for a file on disk and for inline bytes, so both source kinds must read
  // identically.
  for (const SourceKind& kind : {SourceKind(file), SourceKind(inline_bytes)}) {
    auto reader = ChunkReader::open(kind);
    ASSERT_TRUE(reader.ok());
    std::string body;
    // Skipping 4 passes "aaaa"; the frame then reads the next 6 bytes from the reader's position,
    // and its data starts after the 36-byte header.
    ASSERT_TRUE(reader->skip(4).ok());
    ASSERT_TRUE(append_chunk_frame(body, Chunk{hash_of("bbbbbb"), 6}, *reader).ok());
    EXPECT_EQ(body.substr(36), "bbbbbb");
    // The source ends before the chunk does: the file changed after chunking.
    auto short_read = append_chunk_frame(body, Chunk{hash_of("cc"), 3}, *reader);
    // Only "cc" is left while the chunk asks for 3, so the frame fails with an Io error whose text
    // is checked exactly.
    ASSERT_FALSE(short_read.ok());
    EXPECT_EQ(short_read.error().variant(), SdkError::Variant::Io);
    EXPECT_EQ(short_read.error().display(), "failed to fill whole buffer");
    EXPECT_EQ(body.size(), 42u) << "a failed frame leaves the body as it was";
  }
  // open itself fails for a KnownOid source and, as an Io error, for a path that does not exist,
  // before any read.
  auto known = ChunkReader::open(SourceKind(source::KnownOid{"abc"}));
  EXPECT_FALSE(known.ok());
  auto missing = ChunkReader::open(SourceKind(source::Path{dir.file("nope")}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().variant(), SdkError::Variant::Io);
}

TEST(BatchEntries, EntryHeaderAndSize) {
  // One chunk of 10 bytes at index 3: a token of 19 bytes, 79 bytes in all.
  ChunkHash first{};
  first[0] = 0x0a;
  const std::string token = "f3-0a1b2c3d4e5f6071";
  const std::vector<Chunk> chunks{{first, 10}};
  // Size is 2 (token length) + 8 (file size) + 4 (chunk count) + 19 (token) = 33 header bytes,
  // plus 32 + 4 + 10 = 46 for the one frame: 79.
  EXPECT_EQ(batch_entry_size(token.size(), chunks), 79u);

  std::string body;
  // Header fields are big-endian: 0x0013 is the token length 19, then the file size 10 in eight
  // bytes, then a chunk count of 1, then the token text.
  append_batch_entry_header(body, token, 10, 1);
  EXPECT_EQ(body, std::string("\x00\x13", 2) + std::string("\x00\x00\x00\x00\x00\x00\x00\x0a", 8) +
                      std::string("\x00\x00\x00\x01", 4) + token);
  append_chunk_frame(body, first, "0123456789");
  EXPECT_EQ(body.size(), 79u);
}

TEST(BatchEntries, FilesAreCutAtTheFileLimitAndAtSixteenMebibytes) {
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  constexpr std::uint64_t MiB = 1 << 20;
  // Each expected pair is a half-open range [first, last) of indexes into sizes; a file is never
  // split, so an oversized file is a batch of its own.
  struct Case {
    const char* name;
    std::vector<std::uint64_t> sizes;
    std::uint64_t max_files;
    Ranges expected;
  } cases[] = {
      {"one file per batch", {10, 10, 10}, 1, {{0, 1}, {1, 2}, {2, 3}}},
      {"file limit", {10, 10, 10, 10, 10}, 2, {{0, 2}, {2, 4}, {4, 5}}},
      {"all fit", {10, 10, 10}, 100, {{0, 3}}},
      {"exactly 16 MiB fits", {8 * MiB, 8 * MiB, 1}, 100, {{0, 2}, {2, 3}}},
      {"one byte over starts a new batch", {15 * MiB, MiB + 1}, 100, {{0, 1}, {1, 2}}},
      {"a file larger than 16 MiB alone", {20 * MiB, 5}, 100, {{0, 1}, {1, 2}}},
      {"nothing", {}, 4, {}},
  };
  // Trace for "exactly 16 MiB fits": 8 + 8 MiB reaches the limit without passing it and stays
  // together, and the 1-byte file would pass it, so it opens the second batch.
  for (const auto& c : cases) EXPECT_EQ(cut_file_batches(c.sizes, c.max_files), c.expected) << c.name;
}

TEST(MissingQueries, HashesAreAskedInOrderInRunsOfTheServerLimit) {
  std::vector<ChunkHash> hashes(2500);
  for (std::size_t i = 0; i < hashes.size(); ++i) hashes[i][0] = static_cast<std::uint8_t>(i);
  // 2500 hashes at 1000 per query split 1000, 1000, 500 in their original order.
  auto batches = hash_query_batches(hashes, 1000);
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 1000u);
  EXPECT_EQ(batches[1].size(), 1000u);
  EXPECT_EQ(batches[2].size(), 500u);
  // The batches are views into hashes, not copies: the third starts at element 2000 of the same
  // storage.
  EXPECT_EQ(batches[2].data(), hashes.data() + 2000);

  // A limit of 0 from the server: one hash per query.
  std::vector<ChunkHash> three(3);
  auto singles = hash_query_batches(three, 0);
  ASSERT_EQ(singles.size(), 3u);
  for (const auto& b : singles) EXPECT_EQ(b.size(), 1u);
  // An empty list yields no batches at all, not one empty batch.
  EXPECT_TRUE(hash_query_batches({}, 10).empty());
}

// g++ 12 false positive (GCC bug 105329): -Wrestrict in char_traits::copy for "'" + std::string, which it
// places at the test's closing brace.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
TEST(HashHex, DecodesSixtyFourDigitsAndNamesWhatIsWrong) {
  const std::string good = "0a1B2c3D4e5f6071" + std::string(48, 'f');
  // Digits of either case decode: "0a" to 0x0a, "1B" to 0x1b, and the trailing 48 'f's make the
  // last bytes 0xff.
  auto h = decode_hash_hex(good);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*h)[0], 0x0a);
  EXPECT_EQ((*h)[1], 0x1b);
  EXPECT_EQ((*h)[31], 0xff);

  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {std::string(63, 'a'), "Odd number of digits"},
      {std::string(62, 'a'), "Invalid string length"},
      {std::string(66, 'a'), "Invalid string length"},
      {"", "Invalid string length"},
      // Length is judged before any digit.
      {std::string(63, 'g'), "Odd number of digits"},
      {std::string(10, 'a') + "g" + std::string(53, 'a'), "Invalid character 'g' at position 10"},
      {std::string(11, 'a') + "\n" + std::string(52, 'a'), "Invalid character '\\n' at position 11"},
      {"'" + std::string(63, 'a'), "Invalid character '\\'' at position 0"},
      {std::string(62, 'a') + "\x7f" + "a", "Invalid character '\\u{7f}' at position 62"},
      {std::string(62, 'a') + "\x01" + "a", "Invalid character '\\u{1}' at position 62"},
      // A multi-byte character is judged byte by byte.
      {std::string(62, 'a') + "\xc3\xa9", "Invalid character '\xc3\x83' at position 62"},
  };
  for (const auto& c : cases) {
    auto r = decode_hash_hex(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}
#pragma GCC diagnostic pop

TEST(StagedPacks, EntriesFollowEachOtherAndEachFrameDecodesWithTheZstdCli) {
  const std::vector<std::string> chunks = {std::string(5000, 'a'), "short chunk",
                                           std::string(70000, 'q') + "tail"};
  // A 1 MiB limit keeps all three chunks in one pack, so full() stays false and take() returns
  // every entry.
  PackBuilder builder(1 << 20);
  for (const auto& c : chunks) ASSERT_TRUE(builder.append(hash_of(c), c).ok());
  EXPECT_FALSE(builder.full());
  PackContent pack = builder.take();
  EXPECT_TRUE(builder.empty());
  ASSERT_EQ(pack.entries.size(), 3u);
  // Each entry's offset must equal the sum of the compressed lengths before it, so frames lie back
  // to back with no gaps. size is the uncompressed length, and hash is the lowercase hex digest.
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const PackEntry& e = pack.entries[i];
    EXPECT_EQ(e.hash, digest::hex_lower(hash_of(chunks[i])));
    EXPECT_EQ(e.offset, offset);
    EXPECT_EQ(e.size, chunks[i].size());
    offset += e.length;
    // Each entry's slice is fed alone to zstd -d, showing that every frame is complete and decodes
    // on its own.
    auto out = cvt_test::run_process({"zstd", "-d", "-c", "-q"}, pack.bytes.substr(e.offset, e.length));
    ASSERT_EQ(out.exit_code, 0) << out.err;
    EXPECT_EQ(out.out, chunks[i]);
  }
  EXPECT_EQ(offset, pack.bytes.size());
  // Frames laid end to end are one zstd stream too.
  auto whole = cvt_test::run_process({"zstd", "-d", "-c", "-q"}, pack.bytes);
  EXPECT_EQ(whole.out, chunks[0] + chunks[1] + chunks[2]);
}

TEST(StagedPacks, PackIsFullOnceItsCompressedLengthReachesTheLimit) {
  // The limit compares compressed bytes: one byte of input stays under 40, while 200 bytes of
  // varied values end up at or above it.
  PackBuilder builder(40);
  ASSERT_TRUE(builder.append(hash_of("x"), "x").ok());  // a tiny frame stays below 40
  EXPECT_FALSE(builder.full());
  std::string noise;
  for (int i = 0; i < 200; ++i) noise.push_back(static_cast<char>(i * 7919 % 251));
  ASSERT_TRUE(builder.append(hash_of(noise), noise).ok());
  EXPECT_TRUE(builder.full());
  // take() still returns both entries; full() only reports, and the append that crossed the limit
  // succeeded.
  EXPECT_EQ(builder.take().entries.size(), 2u);
}

}  // namespace
}  // namespace corvinthal::artifact_storage::ingest
