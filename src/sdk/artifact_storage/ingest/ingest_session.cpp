/*
 * Builds and sends the single requests of an ingest session. Each public call works out its path
 * suffix once, then hands with_ingest_retries a lambda that prepares a new request through
 * IngestSession::request and sends it once through the client, so every attempt goes out as a
 * fresh request. Answers with a JSON body are decoded by exchange_json; chunk uploads only check
 * the status through check_ingest_response. find_missing splits the hash list into batches and
 * asks them one after another through query_missing.
 */
#include "sdk/artifact_storage/ingest/ingest_session.hpp"

#include <fmt/format.h>

#include "sdk/artifact_storage/ingest/hash_hex.hpp"
#include "sdk/artifact_storage/ingest/upload_frames.hpp"
#include "sdk/artifact_storage/json_body.hpp"
#include "sdk/core/encoding/digest.hpp"

namespace corvinthal::artifact_storage::ingest {

namespace {

// One attempt: the request sent, its answer read as T.
template <class T>
asio::awaitable<SdkResult<T>> exchange_json(const ArtifactStorageClient& client, SdkResult<PreparedRequest> prepared) {
  // A request that could not be prepared ends this attempt with that error, and the retry rule
  // then judges it like any other error.
  if (!prepared) co_return fail(std::move(prepared).error());
  CVT_CO_TRY_ASSIGN(Response response, co_await client.send_once(std::move(prepared->builder)));
  co_return co_await decode_json_body<T>(std::move(response));
}

}  // namespace

SdkResult<std::string> IngestSession::session_suffix(std::string_view tail) const {
  // An id that is not a single path segment is refused here, before any URL is built from it.
  CVT_TRY_ASSIGN(std::string id, url::path_segment("session id", session_id));
  return fmt::format("ingest/sessions/{}/{}", id, tail);
}

SdkResult<PreparedRequest> IngestSession::request(Method method, std::string_view suffix) const {
  return client.repo_request(method, project, repo, suffix, credential.git_username, credential.token.view());
}

std::string chunk_upload_suffix(std::string_view session_segment, const std::optional<FilePosition>& position) {
  if (!position) return fmt::format("ingest/sessions/{}/chunks", session_segment);
  // With session segment "s1", token "t", total 100 and offset 40, this gives
  // "ingest/sessions/s1/chunks?file=t&file_total=100&file_offset=40".
  return fmt::format("ingest/sessions/{}/chunks?file={}&file_total={}&file_offset={}", session_segment,
                     position->token, position->total, position->offset);
}

asio::awaitable<SdkResult<void>> check_ingest_response(Response response) {
  // On success the body is read and dropped; only the status matters.
  if (!is_success(response.status())) co_return fail(co_await status_error(response));
  (void)co_await response.bytes();
  co_return SdkResult<void>{};
}

asio::awaitable<SdkResult<void>> IngestSession::send_chunk(const std::string& suffix,
                                                           std::shared_ptr<const std::string> body) const {
  CVT_CO_TRY_ASSIGN(PreparedRequest prepared, request(Method::Put, suffix));
  // The body is shared through the pointer, so every attempt sends the same bytes without another
  // copy.
  prepared.builder.shared_body(std::move(body));
  CVT_CO_TRY_ASSIGN(Response response, co_await client.send_once(std::move(prepared.builder)));
  co_return co_await check_ingest_response(std::move(response));
}

asio::awaitable<SdkResult<void>> IngestSession::upload_chunk(std::string body,
                                                             std::optional<FilePosition> position) const {
  CVT_CO_TRY_ASSIGN(std::string id, url::path_segment("session id", session_id));
  // The suffix and the shared body are made once, outside the retries; the lambda captures them by
  // reference, and they live in this coroutine's frame until the retries finish.
  const std::string suffix = chunk_upload_suffix(id, position);
  auto shared = std::make_shared<const std::string>(std::move(body));
  co_return co_await with_ingest_retries(waits, [&]() { return send_chunk(suffix, shared); });
}

asio::awaitable<SdkResult<IngestStagingWire>> IngestSession::open_staging() const {
  CVT_CO_TRY_ASSIGN(std::string suffix, session_suffix("staging"));
  co_return co_await with_ingest_retries(
      waits, [&]() { return exchange_json<IngestStagingWire>(client, request(Method::Post, suffix)); });
}

asio::awaitable<SdkResult<std::vector<ChunkHash>>> IngestSession::query_missing(
    std::span<const ChunkHash> hashes) const {
  CVT_CO_TRY_ASSIGN(std::string suffix, session_suffix("missing"));
  MissingQuery query;
  query.hashes.reserve(hashes.size());
  // Hashes go out as lowercase hex, the same form the service answers in.
  for (const ChunkHash& h : hashes) query.hashes.push_back(digest::hex_lower(h));
  const std::string body = json::encode(query);
  // The query is encoded once; each attempt prepares a new request and attaches that body only if
  // preparing succeeded, leaving a failure for exchange_json to pass on.
  auto answer = co_await with_ingest_retries(waits, [&]() -> asio::awaitable<SdkResult<MissingRespWire>> {
    auto prepared = request(Method::Post, suffix);
    if (prepared) prepared->builder.json_body(body);
    return exchange_json<MissingRespWire>(client, std::move(prepared));
  });
  if (!answer) co_return fail(std::move(answer).error());
  std::vector<ChunkHash> missing;
  missing.reserve(answer->missing.size());
  for (const std::string& hex : answer->missing) {
    auto hash = decode_hash_hex(hex);
    // One undecodable hash fails the whole query as a client error carrying decode_hash_hex's
    // reason.
    if (!hash) co_return fail(SdkError::client(fmt::format("bad hash from server: {}", hash.error())));
    missing.push_back(*hash);
  }
  co_return missing;
}

asio::awaitable<SdkResult<ChunkHashSet>> IngestSession::find_missing(std::span<const ChunkHash> hashes,
                                                                     std::uint64_t max_per_query) const {
  ChunkHashSet missing;
  // Batches are asked one at a time; the first failure ends the search and drops what was
  // gathered, and a hash that comes back in several batches is kept once in the set.
  for (std::span<const ChunkHash> batch : hash_query_batches(hashes, max_per_query)) {
    CVT_CO_TRY_ASSIGN(std::vector<ChunkHash> lacking, co_await query_missing(batch));
    missing.insert(lacking.begin(), lacking.end());
  }
  co_return missing;
}

asio::awaitable<SdkResult<IngestSessionWire>> open_ingest_session(const ArtifactStorageClient& client,
                                                                  std::string project, std::string repo,
                                                                  GitCredential credential,
                                                                  IngestRetryWaits waits) {
  // No session exists yet, so the request is prepared through the client with the raw credential,
  // and it carries no body.
  co_return co_await with_ingest_retries(waits, [&]() {
    return exchange_json<IngestSessionWire>(
        client, client.repo_request(Method::Post, project, repo, "ingest/sessions", credential.git_username,
                                    credential.token.view()));
  });
}

}  // namespace corvinthal::artifact_storage::ingest
