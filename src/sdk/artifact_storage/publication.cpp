/*
 * Publishes one set of file-system changes to a repository through the storage service. Every path
 * is validated first. A publication with no content writes goes out as a single "fs/mutations"
 * request, capped at kMaxMetadataMutations. Otherwise, preparation (hashing and building the
 * change list) runs on the blocking pool and hands its result to the coroutine through a one-slot
 * channel. Meanwhile the head is read and the upload lease is requested, though the lease request
 * first waits for the prepared blobs. Once the lease is checked, upload targets are resolved and
 * matched, the parts are uploaded, and a final "fs/publish" request carries the expected head, the
 * lease id, the uploads and the changes.
 */
#include "sdk/artifact_storage/publication.hpp"

#include <fmt/format.h>

#include <exception>
#include <memory>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "sdk/artifact_storage/native_paths.hpp"
#include "sdk/artifact_storage/native_records.hpp"
#include "sdk/artifact_storage/upload_leases.hpp"
#include "sdk/core/async/join.hpp"
#include "sdk/core/async/runtime.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/core/random_ids.hpp"

namespace corvinthal::artifact_storage {

namespace {

using PreparationResult = SdkResult<PreparedNativePublication>;
// The channel hands its value over default-made first: hence the optional.
using PreparationChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<PreparationResult>)>;

// Runs before any request is built. It visits write targets, file-write targets, deletions and
// both ends of every move and copy, and returns the first validation error it meets.
SdkResult<void> check_paths(const NativePublicationSources& s) {
  for (const NativeWrite& w : s.writes) CVT_TRY(validate_native_path(w.path));
  for (const NativeFileWrite& w : s.file_writes) CVT_TRY(validate_native_path(w.path));
  for (const std::string& path : s.deletes) CVT_TRY(validate_native_path(path));
  // Looping over pointers to both vectors lets moves and copies, which both hold NativePathPair,
  // share one loop body.
  for (const auto* pairs : {&s.moves, &s.copies})
    for (const NativePathPair& p : *pairs) {
      CVT_TRY(validate_native_path(p.from));
      CVT_TRY(validate_native_path(p.to));
    }
  return {};
}

// Builds the metadata-only change list in the order deletions, moves, copies, matching the order
// prepare_native_publication uses. The strings are moved out of s, so its vectors hold moved-from
// strings afterwards.
std::vector<PreparedNativeChange> metadata_mutations(NativePublicationSources& s) {
  std::vector<PreparedNativeChange> out;
  // Reserves exactly one change per deletion, move and copy.
  out.reserve(s.deletes.size() + s.moves.size() + s.copies.size());
  for (std::string& path : s.deletes) out.emplace_back(NativeDeleteChange{std::move(path)});
  for (NativePathPair& m : s.moves) out.emplace_back(NativeMoveChange{std::move(m.from), std::move(m.to)});
  for (NativePathPair& c : s.copies) out.emplace_back(NativeCopyChange{std::move(c.from), std::move(c.to)});
  return out;
}

// Starts the preparation on the blocking pool. It runs to its end whatever
// becomes of the publication; its result waits in the channel, and is
// dropped with it when nobody takes it any more.
std::shared_ptr<PreparationChannel> start_preparation(const asio::any_io_executor& ex,
                                                      NativePublicationSources sources) {
  // With room for one value, the single try_send below finds space without a receiver waiting, so
  // the pool thread never waits on the coroutine.
  auto channel = std::make_shared<PreparationChannel>(ex, 1);
  // The lambda owns a share of the channel and the sources. The channel therefore stays alive even
  // if the publication coroutine has already returned. The lambda is mutable so the sources can be
  // moved on into prepare_native_publication.
  asio::post(runtime::Runtime::get().blocking_pool(), [channel, sources = std::move(sources)]() mutable {
    // Each branch below overwrites this value; it only gives result a starting state.
    PreparationResult result = fail(SdkError::client("native direct publication preparation failed: no result"));
    // Exceptions are turned into client errors so that a value is always sent and the awaiting
    // coroutine is never left without one.
    try {
      result = prepare_native_publication(std::move(sources));
    } catch (const std::exception& e) {
      result = fail(SdkError::client(fmt::format("native direct publication preparation failed: {}", e.what())));
    } catch (...) {
      result = fail(SdkError::client("native direct publication preparation failed: unknown exception"));
    }
    channel->try_send(boost::system::error_code(), std::optional<PreparationResult>(std::move(result)));
  });
  return channel;
}

// Takes the one value the preparation sends. A channel error, or a received empty optional, is
// reported as a client error built from ec's message.
asio::awaitable<PreparationResult> await_preparation(std::shared_ptr<PreparationChannel> channel) {
  boost::system::error_code ec;
  std::optional<PreparationResult> result =
      co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !result) co_return fail(SdkError::client(fmt::format("native direct publication preparation failed: {}", ec.message())));
  co_return std::move(*result);
}

// What the steps after the join need: the preparation itself, the blob list derived from it, and
// the lease the service granted for those blobs.
struct LeasedPreparation {
  PreparedNativePublication prepared;
  std::vector<NativeDirectBlob> blobs;
  NativeDirectUploadLeaseResponse lease;
};

// Sends the head request with retries and decodes it. The snapshot_id it yields becomes the
// publish body's expected_version_id.
asio::awaitable<SdkResult<NativeHeadResponse>> read_head(ArtifactStorageClient client, RequestBuilder head) {
  CVT_CO_TRY_ASSIGN(Response answer, co_await client.send_with_retries(std::move(head)));
  co_return co_await decode_storage_json<NativeHeadResponse>(std::move(answer));
}

// Waits for the preparation, then opens the lease with its blobs.
asio::awaitable<SdkResult<LeasedPreparation>> open_lease(ArtifactStorageClient client,
                                                         std::shared_ptr<PreparationChannel> channel,
                                                         PreparedRequest lease,
                                                         std::optional<RequestBuilder> empty_copy) {
  // The lease cannot be asked for until the blob list is known, so this branch waits for the
  // hashing while read_head proceeds.
  CVT_CO_TRY_ASSIGN(PreparedNativePublication prepared, co_await await_preparation(std::move(channel)));
  // Kept next to the lease so the resolved upload targets can later be matched against the same
  // list.
  std::vector<NativeDirectBlob> blobs = blob_list(prepared);
  CVT_CO_TRY_ASSIGN(NativeDirectUploadLeaseResponse granted,
                    co_await client.request_upload_lease(std::move(lease), std::move(empty_copy), blobs));
  co_return LeasedPreparation{std::move(prepared), std::move(blobs), std::move(granted)};
}

}  // namespace

// Maps the response fields to the JSON keys "version_id" and "previous_version_id".
const json::RecordInfo& NativeDirectPublishResponse::json_record() {
  using R = NativeDirectPublishResponse;
  static const json::RecordInfo& info = json::record<R>("struct NativeDirectPublishResponse")
                                           .field<&R::version_id>("version_id")
                                           .field<&R::previous_version_id>("previous_version_id")
                                           .build();
  return info;
}

// Field order here gives the key order of the "fs/mutations" body: operation_id, message,
// mutations.
const json::RecordInfo& NativeMutationRequest::json_record() {
  using R = NativeMutationRequest;
  static const json::RecordInfo& info = json::record<R>("struct NativeMutationRequest")
                                           .field<&R::operation_id>("operation_id")
                                           .field<&R::message>("message")
                                           .field<&R::mutations>("mutations")
                                           .build();
  return info;
}

// Describes the "fs/publish" body. Within this code retain_as_snapshot is always sent as false.
const json::RecordInfo& NativeDirectPublishRequest::json_record() {
  using R = NativeDirectPublishRequest;
  static const json::RecordInfo& info = json::record<R>("struct NativeDirectPublishRequest")
                                           .field<&R::operation_id>("operation_id")
                                           .field<&R::message>("message")
                                           .field<&R::expected_version_id>("expected_version_id")
                                           .field<&R::lease_id>("lease_id")
                                           .field<&R::uploads>("uploads")
                                           .field<&R::mutations>("mutations")
                                           .field<&R::retain_as_snapshot>("retain_as_snapshot")
                                           .build();
  return info;
}

// The body is the JSON encoding driven by NativeMutationRequest's record.
void write_mutation_request(RequestBuilder& builder, const NativeMutationRequest& request) {
  builder.json_body(json::encode(request));
}

// Written by hand with keys in byte order. A missing previous id becomes null, e.g.
// {"previous_version_id":null,"version_id":"v2"}.
std::string write_push_result(const NativeDirectPublishResponse& response) {
  std::string out = "{\"previous_version_id\":";
  json::encode_to(out, response.previous_version_id);
  out += ",\"version_id\":";
  json::write_string(out, response.version_id);
  out += '}';
  return out;
}

// A given key is used verbatim. Only when none is given is a random UUID drawn and prefixed with
// "sdk-".
SdkResult<std::string> publication_operation_id(std::optional<std::string> idempotency_key) {
  if (idempotency_key) return std::move(*idempotency_key);
  auto id = random_uuid_v4();
  if (!id) return fail(SdkError::client("the system's random source failed to make an operation id"));
  return "sdk-" + id->to_string();
}

// Chooses between the metadata-only route and the direct-upload route. Every failure is returned
// as an SdkResult error before the final publish is sent.
asio::awaitable<SdkResult<NativeDirectPublishResponse>> ArtifactStorageClient::publish_filesystem_changes(
    NativePublication pub) const {
  NativePublicationSources& sources = pub.sources;
  // Paths are checked before the emptiness test, so an invalid path is reported even in an
  // otherwise empty publication.
  CVT_CO_TRY(check_paths(sources));
  if (!sources.writes_content() && sources.deletes.empty() && sources.moves.empty() && sources.copies.empty())
    co_return fail(SdkError::client("nothing to publish: no writes, deletions, moves, or copies given"));
  const std::string& user = pub.credential.git_username;
  const std::string_view token = pub.credential.token.view();

  // With nothing to upload, there is no head read, lease or upload; one request carries every
  // change.
  if (!sources.writes_content()) {
    NativeMutationRequest body{pub.operation_id, pub.message, metadata_mutations(sources)};
    // Checked before any request is made. For example, 100 deletions plus 29 moves give 129
    // mutations and are refused.
    if (body.mutations.size() > kMaxMetadataMutations)
      co_return fail(SdkError::client(fmt::format(
          "metadata-only publication contains {} mutations; the low-latency limit is {}", body.mutations.size(),
          kMaxMetadataMutations)));
    CVT_CO_TRY_ASSIGN(PreparedRequest request,
                      repo_request(Method::Post, pub.project, pub.repo, "fs/mutations", user, token));
    write_mutation_request(request.builder, body);
    CVT_CO_TRY_ASSIGN(Response answer, co_await send_with_retries(std::move(request.builder)));
    co_return co_await decode_storage_json<NativeDirectPublishResponse>(std::move(answer));
  }

  // Hashing large contents and the first exchanges with the service overlap.
  auto preparation = start_preparation(co_await asio::this_coro::executor, std::move(sources));
  // From here on, sources has been moved into the preparation and must not be read. An early
  // return leaves the preparation running to its end.
  CVT_CO_TRY_ASSIGN(PreparedRequest head_request,
                    repo_request(Method::Get, pub.project, pub.repo, "fs/head", user, token));
  CVT_CO_TRY_ASSIGN(PreparedRequest lease_request,
                    repo_request(Method::Post, pub.project, pub.repo, "fs/upload-leases", user, token));
  // Copied before lease_request is moved into open_lease, so request_upload_lease receives both
  // the request and an unsent copy of its builder.
  std::optional<RequestBuilder> empty_lease_copy(lease_request.builder);

  // The head read and the lease opening are awaited together; both results are needed, and an
  // error from either ends the publication.
  CVT_CO_TRY_ASSIGN(auto both,
                    co_await join_or_first_failure(read_head(*this, std::move(head_request.builder)),
                                                   open_lease(*this, preparation, std::move(lease_request),
                                                              std::move(empty_lease_copy))));
  auto& [head, leased] = both;

  // The lease is checked against the preparation before any byte is uploaded.
  CVT_CO_TRY(check_upload_lease(leased.lease, leased.prepared));
  // The targets are resolved with the repository credential for exactly the blobs the lease was
  // opened with, then matched back to that list before planning.
  CVT_CO_TRY_ASSIGN(std::vector<NativeDirectBlobTarget> targets,
                    co_await resolve_upload_targets(pub.project, pub.repo, pub.credential, leased.lease, leased.blobs));
  CVT_CO_TRY(match_direct_upload_targets(leased.blobs, targets));
  // The plan splits into the part uploads performed now and the upload list that the publish body
  // names.
  DirectUploadPlan plan = plan_direct_uploads(targets, leased.prepared.parts);
  CVT_CO_TRY(co_await upload_direct_parts(std::move(plan.parts)));

  // expected_version_id is the head's snapshot id and stays empty when the head reported none.
  NativeDirectPublishRequest body{pub.operation_id,
                                  pub.message,
                                  std::move(head.snapshot_id),
                                  leased.lease.lease_id,
                                  std::move(plan.uploads),
                                  std::move(leased.prepared.changes),
                                  false};
  CVT_CO_TRY_ASSIGN(PreparedRequest publish,
                    repo_request(Method::Post, pub.project, pub.repo, "fs/publish", user, token));
  publish.builder.json_body(json::encode(body));
  // Every attempt carries the same operation id: a publish whose answer was
  // lost and that is sent again is recognised, not applied twice.
  CVT_CO_TRY_ASSIGN(Response answer, co_await send_with_retries(std::move(publish.builder)));
  co_return co_await decode_storage_json<NativeDirectPublishResponse>(std::move(answer));
}

namespace {

// The operation id is settled first, so a failing random source costs no request. The credential
// is fetched next, and then one publication is made, with no retry of the whole.
asio::awaitable<SdkResult<std::string>> push_body(ArtifactStorageClient client, std::string project,
                                                  std::string repo, NativePublicationSources sources,
                                                  std::string message, std::optional<std::string> key) {
  CVT_CO_TRY_ASSIGN(std::string operation_id, publication_operation_id(std::move(key)));
  CVT_CO_TRY_ASSIGN(GitCredential credential, co_await client.repo_credential(project, repo));
  NativePublication publication{std::move(project), std::move(repo),    std::move(credential),
                                std::move(sources), std::move(message), std::move(operation_id)};
  CVT_CO_TRY_ASSIGN(NativeDirectPublishResponse published,
                    co_await client.publish_filesystem_changes(std::move(publication)));
  co_return write_push_result(published);
}

}  // namespace

// Builds sources from in-memory writes and metadata changes only; file_writes stays empty.
asio::awaitable<SdkResult<std::string>> push_filesystem_files_body(
    ArtifactStorageClient client, std::string project, std::string repo, std::vector<NativeWrite> files,
    std::vector<std::string> deletes, std::vector<NativePathPair> moves, std::vector<NativePathPair> copies,
    std::string message, std::optional<std::string> idempotency_key) {
  NativePublicationSources sources;
  sources.writes = std::move(files);
  sources.deletes = std::move(deletes);
  sources.moves = std::move(moves);
  sources.copies = std::move(copies);
  co_return co_await push_body(std::move(client), std::move(project), std::move(repo), std::move(sources),
                               std::move(message), std::move(idempotency_key));
}

// Builds sources from local-file writes alone; no deletions, moves or copies can be given this
// way.
asio::awaitable<SdkResult<std::string>> push_filesystem_paths_body(ArtifactStorageClient client, std::string project,
                                                                   std::string repo, std::vector<NativeFileWrite> files,
                                                                   std::string message,
                                                                   std::optional<std::string> idempotency_key) {
  NativePublicationSources sources;
  sources.file_writes = std::move(files);
  co_return co_await push_body(std::move(client), std::move(project), std::move(repo), std::move(sources),
                               std::move(message), std::move(idempotency_key));
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)NativeDirectPublishResponse::json_record();
  (void)NativeMutationRequest::json_record();
  (void)NativeDirectPublishRequest::json_record();
});

}  // namespace corvinthal::artifact_storage
