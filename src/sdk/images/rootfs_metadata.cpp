/*
 * Reads the JSON metadata the rootfs builder leaves behind and turns it into the completion record
 * for a template build. Every lookup goes through metadata_field, so a present snake_case key
 * always wins, even when its value has the wrong type. rootfs_completion_from_metadata fills each
 * field from the metadata, using values from the prepared build when the metadata lacks them. It
 * checks the snapshot URI before anything else, then takes one of two shapes: content-addressed
 * streaming, whose disk size comes from the caller, or a versioned snapshot, which must report its
 * own sizes.
 */
#include "sdk/images/rootfs_metadata.hpp"

#include <fmt/format.h>

#include "sdk/core/json/reader.hpp"

namespace corvinthal::images {

namespace {

// Compared against the metadata's rootfs format; only this exact value selects the streaming
// shape.
constexpr std::string_view kCasStreaming = "cas-streaming";
// Written as the snapshot format version for streaming builds, because their metadata carries no
// version of its own.
constexpr std::string_view kCasStreamingVersion = "content_addressed_streaming_v1";

// The snake_case key hides the mixed-case one whenever it is present.
const json::Value* metadata_field(const json::Value& metadata, std::string_view snake,
                                  std::string_view camel) {
  // A snake_case key whose value is of the wrong type still hides the camelCase key, so the caller
  // sees it as unreadable, not as missing.
  if (const json::Value* v = metadata.find(snake)) return v;
  return metadata.find(camel);
}

// Digit strings are accepted alongside JSON integers. Negative numbers, fractions, signs other
// than a leading "+", and a lone "+" all give nullopt.
std::optional<std::uint64_t> read_unsigned(const json::Value& v) {
  if (v.is_u64()) return v.as_u64();
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.as_string();
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // This check stops before value * 10 + digit can wrap. With value 1844674407370955161, digit 5
    // passes because (UINT64_MAX - 5) / 10 equals value, and the result is 18446744073709551615.
    // Digit 6 fails because (UINT64_MAX - 6) / 10 is one less than value.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

SdkResult<json::Value> parse_rootfs_builder_metadata(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed.ok()) return fail(SdkError::json(std::move(parsed).error()));
  return std::move(parsed).value();
}

std::optional<std::string> metadata_text_field(const json::Value& metadata, std::string_view snake,
                                               std::string_view camel) {
  const json::Value* v = metadata_field(metadata, snake, camel);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

SdkResult<std::uint64_t> metadata_numeric_field(const json::Value& metadata, std::string_view snake,
                                                std::string_view camel) {
  const json::Value* v = metadata_field(metadata, snake, camel);
  // A field that is present but unreadable gets the same "missing" error as an absent one.
  if (v != nullptr)
    if (auto n = read_unsigned(*v)) return *n;
  return fail(SdkError::failed(fmt::format("rootfs builder metadata is missing numeric {}", snake)));
}

SdkResult<std::string> check_metadata_snapshot_uri(const PreparedSandboxTemplateBuild& prepared,
                                                   const json::Value& metadata,
                                                   const std::optional<std::string>& signed_upload_uri) {
  auto reported = metadata_text_field(metadata, "snapshot_uri", "snapshotUri");
  if (signed_upload_uri) {
    if (reported && *reported != *signed_upload_uri)
      return fail(SdkError::failed(
          fmt::format("rootfs builder metadata snapshot_uri {} did not match dataplane signed uri {}",
                      *reported, *signed_upload_uri)));
    // A metadata URI that is absent is not an error here; the signed URI is used.
    return *signed_upload_uri;
  }
  if (reported) return *reported;
  if (prepared.snapshotUri) return *prepared.snapshotUri;
  return fail(SdkError::failed("rootfs build completed without snapshot_uri"));
}

SdkResult<TemplateBuildCompletion> rootfs_completion_from_metadata(
    const PreparedSandboxTemplateBuild& prepared, const json::Value& metadata,
    const std::optional<std::string>& signed_upload_uri, std::uint64_t target_rootfs_bytes) {
  TemplateBuildCompletion c;
  c.rootfsNodeKind =
      metadata_text_field(metadata, "rootfs_node_kind", "rootfsNodeKind").value_or(prepared.rootfsNodeKind);
  c.parentManifestUri = metadata_text_field(metadata, "parent_manifest_uri", "parentManifestUri");
  // A diff layer needs a parent manifest. The metadata supplies it first, then the prepared
  // parent, and with neither the completion fails.
  if (!c.parentManifestUri && c.rootfsNodeKind == "diff") {
    if (!prepared.parent)
      return fail(SdkError::failed("rootfs diff build completed without parent_manifest_uri"));
    c.parentManifestUri = prepared.parent->parentManifestUri;
  }
  // A missing format compares unequal, so the build is treated as non-streaming.
  const bool cas = metadata_text_field(metadata, "rootfs_format", "rootfsFormat") == kCasStreaming;
  c.snapshotId = metadata_text_field(metadata, "snapshot_id", "snapshotId").value_or(prepared.snapshotId);
  // The URI check runs before the format branch, so a URI mismatch fails both shapes.
  CVT_TRY_ASSIGN(c.snapshotUri, check_metadata_snapshot_uri(prepared, metadata, signed_upload_uri));
  if (cas) {
    c.snapshotFormatVersion = kCasStreamingVersion;
    CVT_TRY_ASSIGN(c.snapshotSizeBytes, metadata_numeric_field(metadata, "image_size_bytes", "imageSizeBytes"));
    // For streaming builds the disk size is the target the builder was sized for, not a value from
    // the metadata.
    c.rootfsDiskBytes = target_rootfs_bytes;
    c.rootfsFormat = std::string(kCasStreaming);
    return c;
  }
  // Non-streaming completions need a format version and both sizes, and any one of them missing
  // fails the whole completion.
  auto version = metadata_text_field(metadata, "snapshot_format_version", "snapshotFormatVersion");
  if (!version)
    return fail(SdkError::failed("rootfs builder metadata is missing snapshot_format_version"));
  c.snapshotFormatVersion = std::move(*version);
  CVT_TRY_ASSIGN(c.snapshotSizeBytes, metadata_numeric_field(metadata, "snapshot_size_bytes", "snapshotSizeBytes"));
  CVT_TRY_ASSIGN(c.rootfsDiskBytes, metadata_numeric_field(metadata, "rootfs_disk_bytes", "rootfsDiskBytes"));
  return c;
}

}  // namespace corvinthal::images
