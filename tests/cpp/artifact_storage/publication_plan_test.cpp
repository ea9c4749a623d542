// The pure half of a native publication: the preparation's parts, digests,
// deduplication, order and limits; the lease checks; the matching of
// targets to the blobs asked for; the upload plan.

#include <gtest/gtest.h>

#include <variant>

#include "artifact_storage/storage_fixture.hpp"
#include "sdk/artifact_storage/publication_prep.hpp"
#include "sdk/artifact_storage/upload_leases.hpp"
#include "sdk/core/encoding/base64.hpp"
#include "sdk/core/encoding/digest.hpp"
#include "support/process.hpp"

namespace corvinthal::artifact_storage::testing {
namespace {

// kNativePartSize is 67108864 bytes (64 MiB), as the lease case on max_blob_bytes spells out; each
// expected part length below is either that size or a remainder.
constexpr std::size_t kPart = kNativePartSize;

// Lowercase hex SHA-256 is the form the prepared parts use as blob ids, so expected ids are built
// the same way.
std::string sha(std::string_view bytes) { return digest::hex_lower(digest::Sha256::of(bytes)); }

// Content whose 64 MiB parts differ from each other.
std::string content(std::size_t n, char seed) {
  std::string s(n, seed);
  // Every 4096th byte becomes seed plus the part index, so part 0 keeps the seed and later parts
  // differ: content(kPart + 1, 'a') is kPart bytes of 'a' followed by one 'b'.
  for (std::size_t i = 0; i < n; i += 4096) s[i] = static_cast<char>(seed + i / kPart);
  return s;
}

// Throws, and so fails the test, when index i is out of range or the change at i is not a write.
const NativeWriteChange& write_at(const PreparedNativePublication& p, std::size_t i) {
  return std::get<NativeWriteChange>(p.changes.at(i));
}

// The writes cover the edge cases: an empty source gives one zero-length part, exactly kPart bytes
// gives one part with no empty trailing part, and kPart + 1 bytes gives a full part and a 1-byte
// part.
TEST(NativePublicationPrep, PartsDigestsAndSharing) {
  cvt_test::TempDir dir;
  const std::string big = content(kPart + 1, 'a');
  dir.write("big.bin", big);
  dir.write("empty.bin", "");
  // Two identical halves, so one file yields the same digest twice and only one part may be kept
  // for it.
  const std::string halves = std::string(kPart, 'h') + std::string(kPart, 'h');
  dir.write("halves.bin", halves);

  NativePublicationSources s;
  s.writes.push_back({"empty", SharedBytes::of("")});
  s.writes.push_back({"exact", SharedBytes::of(std::string(kPart, 'x'))});
  s.writes.push_back({"big", SharedBytes::of(big)});
  s.writes.push_back({"again", SharedBytes::of(big)});
  s.file_writes.push_back({"big-file", dir.file("big.bin")});
  s.file_writes.push_back({"empty-file", dir.file("empty.bin")});
  s.file_writes.push_back({"halves", dir.file("halves.bin")});
  s.copies.push_back({"c1", "c2"});
  s.deletes.push_back("d");
  s.moves.push_back({"m1", "m2"});
  auto p = prepare_native_publication(std::move(s));
  ASSERT_TRUE(p) << p.error().display();

  // Ten changes: the four in-memory writes, then the three file writes, each group in input order,
  // then the delete, move and copy.
  ASSERT_EQ(p->changes.size(), 10u);
  EXPECT_EQ(write_at(*p, 0).parts, (std::vector<NativePartRef>{{sha(""), 0}}));
  EXPECT_EQ(write_at(*p, 1).parts, (std::vector<NativePartRef>{{sha(std::string(kPart, 'x')), kPart}}));
  const std::vector<NativePartRef> big_parts{{sha(big.substr(0, kPart)), kPart}, {sha(big.substr(kPart)), 1}};
  EXPECT_EQ(write_at(*p, 2).parts, big_parts);
  EXPECT_EQ(write_at(*p, 3).parts, big_parts);
  EXPECT_EQ(write_at(*p, 4).parts, big_parts);  // a file holding the same bytes
  EXPECT_EQ(write_at(*p, 5).parts, (std::vector<NativePartRef>{{sha(""), 0}}));
  const NativePartRef half{sha(std::string(kPart, 'h')), kPart};
  EXPECT_EQ(write_at(*p, 6).parts, (std::vector<NativePartRef>{half, half}));
  // Deletions, moves, copies follow the writes, in that order.
  EXPECT_EQ(std::get<NativeDeleteChange>(p->changes[7]).path, "d");
  EXPECT_EQ(std::get<NativeMoveChange>(p->changes[8]).to, "m2");
  EXPECT_EQ(std::get<NativeCopyChange>(p->changes[9]).from, "c1");

  // Non-empty distinct parts only, in digest order; the first source wins:
  // the in-memory slices, not the file holding the same bytes.
  ASSERT_EQ(p->parts.size(), 4u);
  // The parts are keyed by blob id and the empty digest never appears among them, so the 4 are the
  // x part, the two big parts and the h half.
  EXPECT_TRUE(std::is_sorted(p->parts.begin(), p->parts.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
  const auto& tail = std::get<SharedBytes>(p->parts.at(big_parts[1].blob_id));
  EXPECT_EQ(tail.view(), big.substr(kPart));
  // The h half occurs in halves.bin at offsets 0 and kPart; the first occurrence is kept, hence
  // offset 0 and length kPart.
  const auto& file_half = std::get<NativeFilePart>(p->parts.at(half.blob_id));
  EXPECT_EQ(file_half.offset, 0u);
  EXPECT_EQ(file_half.length, kPart);
  EXPECT_EQ(*file_half.path, dir.file("halves.bin"));
}

TEST(NativePublicationPrep, Refusals) {
  NativePublicationSources missing;
  // A source file that cannot be opened is refused during preparation, and the OS error text
  // appears in the message.
  missing.file_writes.push_back({"a", "/nonexistent/corvinthal-source"});
  EXPECT_EQ(outcome(prepare_native_publication(std::move(missing))),
            "Client error: opening native publication source /nonexistent/corvinthal-source: "
            "No such file or directory (os error 2)");

  NativePublicationSources many;
  // The strings "0" to "4096" are 4097 distinct non-empty one-part sources. Because they all share
  // the path f, the limit is shown to count unique parts, not paths, and 4096 of them passes.
  for (int i = 0; i < 4097; ++i) many.writes.push_back({"f", SharedBytes::of(std::to_string(i))});
  EXPECT_EQ(outcome(prepare_native_publication(std::move(many))),
            "Client error: native publication contains 4097 unique non-empty parts; the maximum is 4096");
  NativePublicationSources limit;
  for (int i = 0; i < 4096; ++i) limit.writes.push_back({"f", SharedBytes::of(std::to_string(i))});
  EXPECT_TRUE(prepare_native_publication(std::move(limit)));
}

// Lengths 1000 + 977·i and the letters differ for each of the 37 slices, so a result placed in the
// wrong slot would show up as a digest mismatch.
TEST(NativePublicationPrep, ParallelHashesKeepInputOrder) {
  std::vector<SharedBytes> slices;
  for (int i = 0; i < 37; ++i) slices.push_back(SharedBytes::of(std::string(1000 + i * 977, char('a' + i % 26))));
  auto hashed = hash_parts_parallel(slices);
  ASSERT_EQ(hashed.size(), slices.size());
  for (std::size_t i = 0; i < slices.size(); ++i) {
    EXPECT_EQ(hashed[i].first, sha(slices[i].view()));
    EXPECT_EQ(hashed[i].second.data(), slices[i].data());  // the slice itself, not a copy
  }
}

// This lease passes every check for a two-part file, and each case below changes one field of it.
NativeDirectUploadLeaseResponse good_lease() {
  NativeDirectUploadLeaseResponse l;
  l.lease_id = "L";
  l.transport = "checksum_presigned_put";
  l.checksum_algorithm = "sha256";
  // This is the smallest accepted value, equal to the part size; kPart - 1 is refused.
  l.max_blob_bytes = kPart;
  l.max_targets_per_request = 10;
  l.max_parts_per_file = 2;
  return l;
}

TEST(NativeUploadLease, Checks) {
  PreparedNativePublication three_parts;
  // Three one-byte parts against the lease's max_parts_per_file of 2.
  three_parts.changes.push_back(NativeWriteChange{"f", {{"a", 1}, {"b", 1}, {"c", 1}}});
  PreparedNativePublication two_parts;
  two_parts.changes.push_back(NativeWriteChange{"f", {{"a", 1}, {"b", 1}}});
  struct Case {
    void (*change)(NativeDirectUploadLeaseResponse&);
    const PreparedNativePublication* prepared;
    std::string expected;
  } cases[] = {
      {[](auto&) {}, &two_parts, "ok"},
      {[](auto& l) { l.transport = "multipart"; }, &two_parts,
       "Client error: server returned unsupported direct upload transport \"multipart\" with checksum \"sha256\""},
      {[](auto& l) { l.checksum_algorithm = "SHA256"; }, &two_parts,
       "Client error: server returned unsupported direct upload transport \"checksum_presigned_put\" with checksum \"SHA256\""},
      {[](auto& l) { l.max_targets_per_request = 0; }, &two_parts,
       "Client error: server returned a zero direct-upload batching limit"},
      {[](auto& l) { l.max_parts_per_file = 0; }, &two_parts,
       "Client error: server returned a zero direct-upload batching limit"},
      {[](auto& l) { l.max_blob_bytes = kPart - 1; }, &two_parts,
       "Client error: server direct-upload part limit 67108863 is smaller than the SDK's 67108864 byte part size"},
      {[](auto&) {}, &three_parts, "Client error: native file has 3 parts, exceeding the server's 2 part limit"},
  };
  // Each case starts from a fresh good_lease, so one change never carries into the next.
  for (const Case& c : cases) {
    auto lease = good_lease();
    c.change(lease);
    // Transport and checksum names are matched exactly: "SHA256" in capitals is refused just like
    // an unknown transport.
    EXPECT_EQ(outcome(check_upload_lease(lease, *c.prepared)), c.expected);
  }
}

TEST(NativeUploadTargets, MatchingAndPlan) {
  const std::string id_a = sha("a"), id_b = sha("b");
  // The checksum header carries the digest as base64 of its raw 32 bytes rather than as hex.
  auto b64 = [](const std::string& hex) { return base64::encode(digest::decode_hex(hex).value()); };
  const std::vector<NativeDirectBlob> blobs{{id_a, 1}, {id_b, 1}};
  auto target = [&](const std::string& id) {
    // A target for a blob not yet in the store needs a URL and the matching checksum, and its
    // length must equal the requested 1.
    return NativeDirectBlobTarget{id, 1, false, "https://objects.example/" + id + "?sig=1", b64(id)};
  };
  using Edit = void (*)(std::vector<NativeDirectBlobTarget>&);
  struct Case {
    Edit edit;
    std::string expected;
  } cases[] = {
      {[](auto&) {}, "ok"},
      {[](auto& t) { t[1] = {t[1].blob_id, 1, true, std::nullopt, std::nullopt}; }, "ok"},
      {[](auto& t) { t[0].blob_id = "ff"; }, "Client error: server returned an unrequested native blob target ff"},
      {[](auto& t) { t[1] = t[0]; }, "Client error: server returned native blob target " + sha("a") + " more than once"},
      {[](auto& t) { t[0].logical_len = 7; },
       "Client error: server returned native blob target " + sha("a") + " with length 7, expected 1"},
      {[](auto& t) { t[0].checksum_sha256.reset(); }, "Client error: direct upload target omitted SHA-256 header"},
      {[](auto& t) { t[0].checksum_sha256 = t[0].blob_id; },
       "Client error: server returned a checksum that does not match native blob target " + sha("a")},
      {[](auto& t) { t[0].url.reset(); }, "Client error: direct upload target omitted URL"},
      {[](auto& t) { t[0].url = "s3://bucket/key"; },
       "Client error: invalid native filesystem read response: server returned an unsupported signed blob URL"},
      {[](auto& t) { t[0].url = "objects/key"; },
       "Client error: invalid native filesystem read response: server returned an invalid signed blob URL"},
      {[](auto& t) { t.pop_back(); }, "Client error: server omitted native blob target(s): " + sha("b")},
  };
  for (const Case& c : cases) {
    std::vector<NativeDirectBlobTarget> targets{target(id_a), target(id_b)};
    c.edit(targets);
    // A present target may lack both URL and checksum, an s3 URL is unsupported while a relative
    // one is invalid, and a duplicate of a is reported before b is counted as omitted.
    EXPECT_EQ(outcome(match_direct_upload_targets(blobs, targets)), c.expected);
  }

  // A blob id that is not hexadecimal cannot give the checksum.
  const std::vector<NativeDirectBlob> odd{{"abc", 1}, {"zz", 1}};
  // The identity is decoded as hex to check the checksum, so an odd length or a non-hex digit
  // fails with the decoder's message; for zz this comes ahead of abc being omitted.
  EXPECT_EQ(outcome(match_direct_upload_targets(odd, {{"abc", 1, false, "https://h/", "x"}})),
            "Client error: server returned invalid native blob identity abc: Odd number of digits");
  EXPECT_EQ(outcome(match_direct_upload_targets(odd, {{"zz", 1, false, "https://h/", "x"}})),
            "Client error: server returned invalid native blob identity zz: Invalid character 'z' at position 0");

  // Present blobs cost nothing; the others keep the source of the plan.
  std::map<std::string, NativePartSource> parts{{id_a, SharedBytes::of("a")}, {id_b, SharedBytes::of("b")}};
  // a is already present in the store, and b has a target, so only b needs sending.
  std::vector<NativeDirectBlobTarget> targets{{id_a, 1, true, std::nullopt, std::nullopt}, target(id_b)};
  DirectUploadPlan plan = plan_direct_uploads(targets, parts);
  // The present blob a is left out of the uploads entirely.
  EXPECT_EQ(plan.uploads, (std::vector<NativeDirectBlob>{{id_b, 1}}));
  ASSERT_EQ(plan.parts.size(), 1u);
  // The checksum is derived from b's blob id: base64 of its raw digest bytes.
  EXPECT_EQ(plan.parts[0].checksum_sha256, b64(id_b));
  // The same data pointer shows that the plan shares the prepared bytes rather than holding a copy
  // of them.
  EXPECT_EQ(std::get<SharedBytes>(plan.parts[0].source).data(), std::get<SharedBytes>(parts.at(id_b)).data());
}

}  // namespace
}  // namespace corvinthal::artifact_storage::testing
