/*
 * Prepares the direct-upload side of a native publication: the JSON record tables for the lease
 * and target messages, the lease and target requests, and the checks and planning applied to their
 * answers. A caller lists the distinct parts with blob_list and asks for a lease that carries at
 * most the first kLeaseInlineBlobs of them. It then checks the lease with check_upload_lease and
 * fetches targets for the remaining blobs in batches, several requests at once. Next it confirms
 * with match_direct_upload_targets that the targets answer exactly the blobs asked for, and
 * finally builds the list of PUTs with plan_direct_uploads.
 */
#include "sdk/artifact_storage/upload_leases.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "sdk/artifact_storage/native_paths.hpp"
#include "sdk/artifact_storage/storage_client.hpp"
#include "sdk/core/async/bounded_tasks.hpp"
#include "sdk/core/encoding/base64.hpp"
#include "sdk/core/encoding/digest.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/core/json/text.hpp"

namespace corvinthal::artifact_storage {

const json::RecordInfo& NativeDirectBlobTargetsRequest::json_record() {
  // The quoted field names are the JSON keys, so renaming one changes the wire format. The
  // function-local static builds the table once, and the language makes that first build
  // thread-safe.
  static const json::RecordInfo& info =
      json::record<NativeDirectBlobTargetsRequest>("struct NativeDirectBlobTargetsRequest")
          .field<&NativeDirectBlobTargetsRequest::blobs>("blobs")
          .build();
  return info;
}

const json::RecordInfo& NativeDirectBlobTarget::json_record() {
  using T = NativeDirectBlobTarget;
  static const json::RecordInfo& info = json::record<T>("struct NativeDirectBlobTarget")
                                           .field<&T::blob_id>("blob_id")
                                           .field<&T::logical_len>("logical_len")
                                           .field<&T::already_present>("already_present")
                                           .field<&T::url>("url")
                                           .field<&T::checksum_sha256>("checksum_sha256")
                                           .build();
  return info;
}

const json::RecordInfo& NativeDirectUploadLeaseResponse::json_record() {
  using L = NativeDirectUploadLeaseResponse;
  static const json::RecordInfo& info = json::record<L>("struct NativeDirectUploadLeaseResponse")
                                           .field<&L::lease_id>("lease_id")
                                           .field<&L::expires_at_ms>("expires_at_ms")
                                           .field<&L::transport>("transport")
                                           .field<&L::checksum_algorithm>("checksum_algorithm")
                                           .field<&L::max_blob_bytes>("max_blob_bytes")
                                           .field<&L::max_targets_per_request>("max_targets_per_request")
                                           .field<&L::max_parts_per_file>("max_parts_per_file")
                                           .field<&L::targets>("targets")
                                           .build();
  return info;
}

const json::RecordInfo& NativeDirectBlobTargetsResponse::json_record() {
  static const json::RecordInfo& info =
      json::record<NativeDirectBlobTargetsResponse>("struct NativeDirectBlobTargetsResponse")
          .field<&NativeDirectBlobTargetsResponse::targets>("targets")
          .build();
  return info;
}

// One entry per element of prepared.parts, in that container's iteration order, with the length
// taken from the part's source.
std::vector<NativeDirectBlob> blob_list(const PreparedNativePublication& prepared) {
  std::vector<NativeDirectBlob> blobs;
  blobs.reserve(prepared.parts.size());
  for (const auto& [id, source] : prepared.parts) blobs.push_back(NativeDirectBlob{id, part_length(source)});
  return blobs;
}

SdkResult<void> check_upload_lease(const NativeDirectUploadLeaseResponse& lease,
                                   const PreparedNativePublication& prepared) {
  // Both strings must match exactly: a lease offering any other transport or checksum is refused
  // before its limits are looked at.
  if (lease.transport != kDirectUploadTransport || lease.checksum_algorithm != kDirectUploadChecksum)
    return fail(SdkError::client(fmt::format("server returned unsupported direct upload transport {} with checksum {}",
                                             json::debug_quote(lease.transport),
                                             json::debug_quote(lease.checksum_algorithm))));
  // A zero max_targets_per_request would make the batch size in resolve_upload_targets zero, and
  // its batching loop would then never advance.
  if (lease.max_targets_per_request == 0 || lease.max_parts_per_file == 0)
    return fail(SdkError::client("server returned a zero direct-upload batching limit"));
  // Every full part has to fit under the server's per-blob limit. A server limit smaller than
  // kNativePartSize fails here instead of failing later on the first full-size part.
  if (lease.max_blob_bytes < kNativePartSize)
    return fail(SdkError::client(fmt::format("server direct-upload part limit {} is smaller than the SDK's {} byte part size",
                                             lease.max_blob_bytes, kNativePartSize)));
  // Only write changes carry parts; other kinds of change pass unchecked. For example, a file of 5
  // parts under a server limit of 4 fails here.
  for (const PreparedNativeChange& change : prepared.changes) {
    const auto* write = std::get_if<NativeWriteChange>(&change);
    if (write && write->parts.size() > lease.max_parts_per_file)
      return fail(SdkError::client(fmt::format("native file has {} parts, exceeding the server's {} part limit",
                                               write->parts.size(), lease.max_parts_per_file)));
  }
  return {};
}

SdkResult<void> match_direct_upload_targets(const std::vector<NativeDirectBlob>& blobs,
                                            const std::vector<NativeDirectBlobTarget>& targets) {
  // Maps each blob id to its requested length. The string_views point into `blobs`, which outlives
  // both containers; for a duplicated id, emplace keeps the first length.
  std::unordered_map<std::string_view, std::uint64_t> requested;
  requested.reserve(blobs.size());
  for (const NativeDirectBlob& b : blobs) requested.emplace(b.blob_id, b.logical_len);
  std::unordered_set<std::string_view> seen;
  seen.reserve(targets.size());
  for (const NativeDirectBlobTarget& t : targets) {
    auto it = requested.find(t.blob_id);
    if (it == requested.end())
      return fail(SdkError::client(fmt::format("server returned an unrequested native blob target {}", t.blob_id)));
    // `seen` stores requested's key (a view into `blobs`), not the target's own string. A second
    // target with the same id fails here.
    if (!seen.insert(it->first).second)
      return fail(SdkError::client(fmt::format("server returned native blob target {} more than once", t.blob_id)));
    if (t.logical_len != it->second)
      return fail(SdkError::client(fmt::format("server returned native blob target {} with length {}, expected {}",
                                               t.blob_id, t.logical_len, it->second)));
    // A target that is already present needs no URL or checksum, but it still counts as seen, so
    // it satisfies the completeness check below.
    if (t.already_present) continue;
    if (!t.checksum_sha256) return fail(SdkError::client("direct upload target omitted SHA-256 header"));
    // The blob id is the hex form of the blob's SHA-256. Its 32 decoded bytes, in standard base64,
    // form a 44-character string that must equal the checksum the server signed.
    auto digest = digest::decode_hex(t.blob_id);
    if (!digest)
      return fail(SdkError::client(
          fmt::format("server returned invalid native blob identity {}: {}", t.blob_id, digest.error())));
    // The checksum is what object storage verifies the bytes against: one
    // that is not the blob's own would store other bytes under its name.
    if (base64::encode(*digest) != *t.checksum_sha256)
      return fail(SdkError::client(
          fmt::format("server returned a checksum that does not match native blob target {}", t.blob_id)));
    if (!t.url) return fail(SdkError::client("direct upload target omitted URL"));
    // Any error from validate_signed_blob_url is returned unchanged.
    CVT_TRY(validate_signed_blob_url(*t.url));
  }
  // Every id in `seen` is also in `requested` and is counted once, so a smaller `seen` means some
  // blob got no target. The missing ids are listed in `blobs` order, for example "a, c".
  if (seen.size() < requested.size()) {
    std::string missing;
    for (const NativeDirectBlob& b : blobs) {
      if (seen.contains(b.blob_id)) continue;
      if (!missing.empty()) missing += ", ";
      missing += b.blob_id;
    }
    return fail(SdkError::client(fmt::format("server omitted native blob target(s): {}", missing)));
  }
  return {};
}

DirectUploadPlan plan_direct_uploads(const std::vector<NativeDirectBlobTarget>& targets,
                                     const std::map<std::string, NativePartSource>& parts) {
  DirectUploadPlan plan;
  // After a successful match, every target that is not already present produces exactly one upload
  // and one part, in target order; skips only happen for targets that matching refuses.
  for (const NativeDirectBlobTarget& t : targets) {
    if (t.already_present) continue;
    auto source = parts.find(t.blob_id);
    if (source == parts.end() || !t.url || !t.checksum_sha256) continue;  // refused by matching
    plan.uploads.push_back(NativeDirectBlob{t.blob_id, t.logical_len});
    plan.parts.push_back(DirectPartUpload{t.blob_id, *t.url, *t.checksum_sha256, t.logical_len, source->second});
  }
  return plan;
}

// -- the requests -------------------------------------------------------------------

namespace {

// The parameters are taken by value so that the coroutine frame owns them across its suspensions;
// references here could dangle.
asio::awaitable<SdkResult<std::vector<NativeDirectBlobTarget>>> fetch_targets(ArtifactStorageClient client,
                                                                              RequestBuilder builder) {
  CVT_CO_TRY_ASSIGN(Response answer, co_await client.send_with_retries(std::move(builder)));
  CVT_CO_TRY_ASSIGN(auto page, co_await decode_storage_json<NativeDirectBlobTargetsResponse>(std::move(answer)));
  co_return std::move(page.targets);
}

}  // namespace

asio::awaitable<SdkResult<NativeDirectUploadLeaseResponse>> ArtifactStorageClient::request_upload_lease(
    PreparedRequest lease, std::optional<RequestBuilder> empty_copy, std::vector<NativeDirectBlob> blobs) const {
  // Records whether any blobs went with the request, before truncation. A publication of 300 blobs
  // sends the first 256; resolve_upload_targets asks for the other 44.
  const bool inline_blobs = !blobs.empty();
  blobs.resize(std::min(blobs.size(), kLeaseInlineBlobs));
  lease.builder.json_body(json::encode(NativeDirectBlobTargetsRequest{std::move(blobs)}));
  CVT_CO_TRY_ASSIGN(Response answer, co_await send_with_retries(std::move(lease.builder)));
  auto decoded = co_await decode_storage_json<NativeDirectUploadLeaseResponse>(std::move(answer));
  // A transport failure has already returned above; only a body that fails to decode reaches the
  // fallback. When no blobs were sent, a retry would repeat the same request, so the failure is
  // returned as is.
  if (decoded || !inline_blobs) co_return decoded;
  // A service that refuses blobs with the lease still opens one without
  // them; the blobs then go through the target requests.
  if (!empty_copy) co_return fail(SdkError::client("direct upload lease request cannot be retried"));
  // A body of "{}" carries no blobs field, so the lease opens without inline targets.
  empty_copy->json_body("{}");
  CVT_CO_TRY_ASSIGN(Response second, co_await send_with_retries(std::move(*empty_copy)));
  co_return co_await decode_storage_json<NativeDirectUploadLeaseResponse>(std::move(second));
}

SdkResult<PreparedRequest> ArtifactStorageClient::request_upload_targets(std::string_view project,
                                                                         std::string_view repo,
                                                                         const GitCredential& credential,
                                                                         std::string_view lease_id) const {
  // POST to the lease's targets path, authenticated with the credential's git username and token.
  // The id goes through encode_path_segment, and the caller attaches the body.
  return repo_request(Method::Post, project, repo,
                      fmt::format("fs/upload-leases/{}/targets", encode_path_segment(lease_id)),
                      credential.git_username, credential.token.view());
}

asio::awaitable<SdkResult<std::vector<NativeDirectBlobTarget>>> ArtifactStorageClient::resolve_upload_targets(
    std::string project, std::string repo, GitCredential credential, NativeDirectUploadLeaseResponse lease,
    std::vector<NativeDirectBlob> blobs) const {
  std::vector<NativeDirectBlobTarget> collected;
  collected.reserve(blobs.size());
  // Holds the ids the lease already answered, so they are not requested again; the lease's targets
  // come first in the result.
  std::unordered_set<std::string> leased;
  if (lease.targets) {
    for (const auto& t : *lease.targets) leased.insert(t.blob_id);
    std::move(lease.targets->begin(), lease.targets->end(), std::back_inserter(collected));
  }
  std::vector<NativeDirectBlob> pending;
  for (NativeDirectBlob& b : blobs)
    if (!leased.contains(b.blob_id)) pending.push_back(std::move(b));

  using Outcome = SdkResult<std::vector<NativeDirectBlobTarget>>;
  std::vector<AsyncJob<Outcome>> jobs;
  // The batch size is the smaller of the lease limit and the pending count, and never below 1.
  // With 700 pending blobs and a limit of 250, this gives batches of 250, 250 and 200. The value
  // never exceeds pending.size(), so the cast cannot truncate.
  const std::size_t batch = static_cast<std::size_t>(
      std::min<std::uint64_t>(lease.max_targets_per_request, std::max<std::size_t>(pending.size(), 1)));
  for (std::size_t at = 0; at < pending.size(); at += batch) {
    const std::size_t end = std::min(pending.size(), at + batch);
    // The blobs are moved out of `pending`, which is not read again.
    NativeDirectBlobTargetsRequest body{{std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(at)),
                                         std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(end))}};
    // Every request is built before any is sent, so a failure to build one returns with no request
    // made.
    CVT_CO_TRY_ASSIGN(PreparedRequest prepared, request_upload_targets(project, repo, credential, lease.lease_id));
    prepared.builder.json_body(json::encode(body));
    // Each job owns a copy of the client; copies share one credential cache and one project-id
    // cell.
    jobs.push_back([client = *this, builder = std::move(prepared.builder)] { return fetch_targets(client, builder); });
  }
  // At most kTargetRequestsInFlight requests run at once. The first failed outcome, in the order
  // run_bounded returns them, is returned, and the targets collected so far are dropped.
  for (Outcome& outcome : co_await run_bounded(std::move(jobs), kTargetRequestsInFlight)) {
    if (!outcome) co_return fail(std::move(outcome).error());
    std::move(outcome->begin(), outcome->end(), std::back_inserter(collected));
  }
  // Unchecked targets: lease targets followed by each batch's targets in outcome order;
  // match_direct_upload_targets is what checks them against the full blob list.
  co_return collected;
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)NativeDirectBlobTargetsRequest::json_record();
  (void)NativeDirectBlobTarget::json_record();
  (void)NativeDirectUploadLeaseResponse::json_record();
  (void)NativeDirectBlobTargetsResponse::json_record();
});

}  // namespace corvinthal::artifact_storage
