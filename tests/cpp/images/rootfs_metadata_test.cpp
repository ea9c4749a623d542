/*
 * Tests how the rootfs builder's JSON metadata and the prepared template build are combined into a
 * TemplateBuildCompletion, or into an error whose text names the first missing piece. The helpers
 * make a prepared build with fixed ids and a chosen node kind, parse metadata text with a failure
 * recorded on bad input, and take the displayed error of a failed completion. The cases cover
 * which values come from the metadata, from the prepared build or from the signed URI, snake_case
 * keys against mixed-case ones, the accepted numeric forms, agreement between snapshot URIs, and
 * the parent manifest that diff builds need.
 */
#include "sdk/images/rootfs_metadata.hpp"

#include <gtest/gtest.h>

namespace corvinthal::images {
namespace {

PreparedSandboxTemplateBuild prepared(std::string kind = "base") {
  PreparedSandboxTemplateBuild p;
  p.buildId = "b-1";
  p.snapshotId = "snap-prepared";
  p.snapshotUri = "s3://prepared";
  p.rootfsNodeKind = std::move(kind);
  return p;
}

// On a parse failure this returns an empty json::Value so the completion call still runs and shows
// its own error.
json::Value meta(std::string_view text) {
  auto r = parse_rootfs_builder_metadata(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : json::Value();
}

// Returns an empty string when the result succeeded unexpectedly, so the caller's equality check
// fails as well.
std::string error_of(const SdkResult<TemplateBuildCompletion>& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? "" : r.error().display();
}

TEST(RootfsMetadata, CasStreamingSnapshot) {
  // Under cas-streaming the format version becomes content_addressed_streaming_v1 and the size
  // comes from the string "123456789012" in image_size_bytes. snapshot_size_bytes is not read,
  // even though it is not numeric. The disk bytes equal the passed 10737418240, not the metadata's
  // 1, and the snapshot id stays the prepared one.
  auto r = rootfs_completion_from_metadata(
      prepared(),
      meta(R"({"rootfs_format":"cas-streaming","image_size_bytes":"123456789012","snapshot_uri":"s3://signed",
               "snapshot_size_bytes":"ignored","rootfs_disk_bytes":1})"),
      std::string("s3://signed"), 10737418240ull);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, (TemplateBuildCompletion{"snap-prepared", "s3://signed", "content_addressed_streaming_v1",
                                         123456789012ull, 10737418240ull, "base", std::nullopt,
                                         std::string("cas-streaming")}));
}

TEST(RootfsMetadata, OrdinarySnapshotAndKeyForms) {
  // Mixed-case keys are read. snapshotId overrides the prepared id, the string "+42" parses to 42,
  // and the disk bytes are UINT64_MAX from the metadata. With no signed URI and no metadata URI,
  // the prepared URI is used. An ext4 format leaves the last field empty.
  auto r = rootfs_completion_from_metadata(
      prepared(),
      meta(R"({"rootfsFormat":"ext4","snapshotId":"snap-meta","snapshotFormatVersion":"v3",
               "snapshotSizeBytes":"+42","rootfs_disk_bytes":18446744073709551615,
               "rootfsNodeKind":"base","parentManifestUri":"s3://parent"})"),
      std::nullopt, 1);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, (TemplateBuildCompletion{"snap-meta", "s3://prepared", "v3", 42, 18446744073709551615ull, "base",
                                         std::string("s3://parent"), std::nullopt}));

  // Missing pieces are reported in field order.
  EXPECT_EQ(error_of(rootfs_completion_from_metadata(prepared(), meta("{}"), std::nullopt, 1)),
            "rootfs builder metadata is missing snapshot_format_version");
  // Once the format version is present, the next piece checked is the snapshot size.
  EXPECT_EQ(error_of(rootfs_completion_from_metadata(
                prepared(), meta(R"({"snapshot_format_version":"v","rootfs_disk_bytes":1})"), std::nullopt, 1)),
            "rootfs builder metadata is missing numeric snapshot_size_bytes");
  // cas-streaming does not need snapshot_format_version, so the first gap it reports is
  // image_size_bytes.
  EXPECT_EQ(error_of(rootfs_completion_from_metadata(prepared(), meta(R"({"rootfs_format":"cas-streaming"})"),
                                                     std::nullopt, 1)),
            "rootfs builder metadata is missing numeric image_size_bytes");
}

TEST(RootfsMetadata, NumericForms) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> expected;
  };
  // The accepted forms are JSON unsigned integers and decimal digit strings with at most one
  // leading plus and any number of leading zeros, up to UINT64_MAX. Rejected forms are one past
  // that maximum, minus signs, empty text, a lone plus, fractions (including the JSON number 1.0),
  // null and a leading space.
  const Case cases[] = {
      {"7", 7}, {"\"+7\"", 7}, {"\"007\"", 7}, {"\"18446744073709551615\"", UINT64_MAX},
      {"\"18446744073709551616\"", std::nullopt}, {"\"-1\"", std::nullopt}, {"\"\"", std::nullopt},
      {"\"+\"", std::nullopt}, {"\"1.5\"", std::nullopt}, {"1.0", std::nullopt}, {"-1", std::nullopt},
      {"null", std::nullopt}, {"\" 1\"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each value is spliced into {"n_b": value}. Every rejection is reported under the snake_case
    // name.
    auto r = metadata_numeric_field(meta(std::string(R"({"n_b":)") + c.value + "}"), "n_b", "nB");
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << c.value;
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(r.error().display(), "rootfs builder metadata is missing numeric n_b");
    }
  }
  // A present snake_case key hides the mixed-case one, even when unusable.
  EXPECT_FALSE(metadata_numeric_field(meta(R"({"n_b":"x","nB":5})"), "n_b", "nB").ok());
  // When only the mixed-case key exists, it is used.
  EXPECT_EQ(*metadata_numeric_field(meta(R"({"nB":5})"), "n_b", "nB"), 5u);
}

TEST(RootfsMetadata, SnapshotUriChecks) {
  auto p = prepared();
  const std::optional<std::string> signed_uri = "s3://signed";
  auto r = check_metadata_snapshot_uri(p, meta(R"({"snapshot_uri":"s3://other","snapshotUri":"s3://signed"})"), signed_uri);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "rootfs builder metadata snapshot_uri s3://other did not match dataplane signed uri s3://signed");
  // A non-string snapshot_uri is not compared, and the signed URI is returned.
  EXPECT_EQ(*check_metadata_snapshot_uri(p, meta(R"({"snapshot_uri":5})"), signed_uri), "s3://signed");
  // With no signed URI, the metadata's URI is used, and without that the prepared build's URI is
  // used.
  EXPECT_EQ(*check_metadata_snapshot_uri(p, meta(R"({"snapshotUri":"s3://meta"})"), std::nullopt), "s3://meta");
  EXPECT_EQ(*check_metadata_snapshot_uri(p, meta("{}"), std::nullopt), "s3://prepared");
  // With no URI from any of the three sources, the completion fails.
  p.snapshotUri.reset();
  auto none = check_metadata_snapshot_uri(p, meta("{}"), std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "rootfs build completed without snapshot_uri");
}

TEST(RootfsMetadata, DiffBuildsNeedAParentManifest) {
  const char* ordinary = R"({"snapshot_format_version":"v","snapshot_size_bytes":1,"rootfs_disk_bytes":2})";
  // A diff kind on the prepared build with no parent has no parent manifest to report.
  auto p = prepared("diff");
  EXPECT_EQ(error_of(rootfs_completion_from_metadata(p, meta(ordinary), std::nullopt, 1)),
            "rootfs diff build completed without parent_manifest_uri");
  // The parent's first field becomes parentManifestUri when the metadata gives none.
  p.parent = PreparedRootfsParent{"s3://prepared-parent", std::nullopt};
  auto r = rootfs_completion_from_metadata(p, meta(ordinary), std::nullopt, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->parentManifestUri, "s3://prepared-parent");
  // The metadata's node kind decides.
  auto base = rootfs_completion_from_metadata(prepared("base"),
                                              meta(R"({"rootfs_node_kind":"diff","snapshot_format_version":"v",
                                                       "snapshot_size_bytes":1,"rootfs_disk_bytes":2})"),
                                              std::nullopt, 1);
  EXPECT_EQ(error_of(base), "rootfs diff build completed without parent_manifest_uri");
}

TEST(RootfsMetadata, UnreadableDocument) {
  auto r = parse_rootfs_builder_metadata("{\"a\":");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().variant(), SdkError::Variant::Json);
  // A truncated document fails in the Json variant, and its display carries a line and column
  // position.
  EXPECT_NE(r.error().display().find(" at line 1 column "), std::string::npos) << r.error().display();
}

}  // namespace
}  // namespace corvinthal::images
