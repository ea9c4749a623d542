#pragma once
// What a native publication sends before the parts themselves: the upload
// lease (transfer method, limits, and maybe the first signed targets), the
// checks on it, the remaining targets asked for in batches, the proof that
// every target answers exactly the blobs asked for, and the upload plan.
// The requests themselves are ArtifactStorageClient members
// (request_upload_lease, resolve_upload_targets).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/artifact_storage/publication_prep.hpp"
#include "sdk/core/error.hpp"
#include "sdk/core/json/record.hpp"

namespace corvinthal::artifact_storage {

inline constexpr std::string_view kDirectUploadTransport = "checksum_presigned_put";
inline constexpr std::string_view kDirectUploadChecksum = "sha256";
// Blobs sent with the lease request, so that a small publication gets its
// targets in the same exchange.
inline constexpr std::size_t kLeaseInlineBlobs = 256;
inline constexpr std::size_t kTargetRequestsInFlight = 4;

// Body of the lease request and of every target request.
struct NativeDirectBlobTargetsRequest {
  std::vector<NativeDirectBlob> blobs;

  static const json::RecordInfo& json_record();
};

struct NativeDirectBlobTarget {
  std::string blob_id;
  std::uint64_t logical_len = 0;
  bool already_present = false;  // nothing to send
  std::optional<std::string> url;
  // Standard base64 of the blob's SHA-256: the "x-amz-checksum-sha256" value.
  std::optional<std::string> checksum_sha256;

  static const json::RecordInfo& json_record();
};

struct NativeDirectUploadLeaseResponse {
  std::string lease_id;
  std::uint64_t expires_at_ms = 0;  // not acted on
  std::string transport;
  std::string checksum_algorithm;
  std::uint64_t max_blob_bytes = 0;
  std::uint64_t max_targets_per_request = 0;
  std::uint64_t max_parts_per_file = 0;
  std::optional<std::vector<NativeDirectBlobTarget>> targets;

  static const json::RecordInfo& json_record();
};

struct NativeDirectBlobTargetsResponse {
  std::vector<NativeDirectBlobTarget> targets;

  static const json::RecordInfo& json_record();
};

// One planned PUT of a part to its signed URL.
struct DirectPartUpload {
  std::string blob_id;
  std::string url;
  std::string checksum_sha256;
  std::uint64_t length = 0;
  NativePartSource source;
};

struct DirectUploadPlan {
  std::vector<NativeDirectBlob> uploads;  // the publish request's "uploads"
  std::vector<DirectPartUpload> parts;
};

// Every distinct part with its length, in ascending digest order.
std::vector<NativeDirectBlob> blob_list(const PreparedNativePublication& prepared);

// The transport and checksum the SDK speaks, non-zero batching limits, a
// part limit no smaller than the SDK's 64 MiB parts, and no file with more
// parts than the service takes. SdkError::Client otherwise.
SdkResult<void> check_upload_lease(const NativeDirectUploadLeaseResponse& lease,
                                   const PreparedNativePublication& prepared);

// Every target names a blob asked for, once, with its length; a target to
// send to carries the base64 of the blob id as its checksum and a signed
// http(s) URL; no blob is left without a target. SdkError::Client otherwise.
SdkResult<void> match_direct_upload_targets(const std::vector<NativeDirectBlob>& blobs,
                                            const std::vector<NativeDirectBlobTarget>& targets);

// The targets not already present, in their order, with their sources
// (in-memory ones shared, not copied). Expects matched targets.
DirectUploadPlan plan_direct_uploads(const std::vector<NativeDirectBlobTarget>& targets,
                                     const std::map<std::string, NativePartSource>& parts);

}  // namespace corvinthal::artifact_storage
