/*
 * Sends a server-side merge or a conflict-record lookup as a single request. Each first obtains
 * the repository credential and builds the request with its git username and token. It then sends
 * the request once and reads the answer. merge_repo accepts a 409 that carries a decodable report
 * as its result, commit_conflicts maps 404 to no record, and every other answer goes through
 * decode_json_body.
 */
#include "sdk/artifact_storage/merge/merge.hpp"

#include <fmt/format.h>

#include "sdk/artifact_storage/json_body.hpp"

namespace corvinthal::artifact_storage::merge {

asio::awaitable<SdkResult<MergeReport>> merge_repo(const ArtifactStorageClient& client, std::string project,
                                                   std::string repo, MergeRequest request) {
  CVT_CO_TRY_ASSIGN(GitCredential credential, co_await client.repo_credential(project, repo));
  CVT_CO_TRY_ASSIGN(PreparedRequest prepared,
                    client.repo_request(Method::Post, project, repo, "merge", credential.git_username,
                                        credential.token.view()));
  prepared.builder.json_body(request.to_json());
  CVT_CO_TRY_ASSIGN(Response response, co_await client.send_once(std::move(prepared.builder)));
  if (response.status() == 409) {
    // A conflicted merge answers with its report; anything else under 409
    // is the refusal it says it is.
    std::string text = co_await read_error_body(response);
    // Strict decoding rejects a 409 body that is not exactly one report.
    auto report = json::decode<MergeReport>(text, json::Mode::Strict);
    if (report) co_return std::move(report).value();
    // The text already read becomes the error message.
    co_return fail(SdkError::status(409, std::move(text)));
  }
  co_return co_await decode_json_body<MergeReport>(std::move(response));
}

asio::awaitable<SdkResult<std::optional<MergeConflictRecord>>> commit_conflicts(
    const ArtifactStorageClient& client, std::string project, std::string repo, std::string commit) {
  CVT_CO_TRY_ASSIGN(GitCredential credential, co_await client.repo_credential(project, repo));
  // The commit is escaped as a single path segment; a commit that cannot be one fails before any
  // request is sent.
  CVT_CO_TRY_ASSIGN(std::string segment, url::path_segment("commit", commit));
  CVT_CO_TRY_ASSIGN(PreparedRequest prepared,
                    client.repo_request(Method::Get, project, repo, fmt::format("commits/{}/conflicts", segment),
                                        credential.git_username, credential.token.view()));
  CVT_CO_TRY_ASSIGN(Response response, co_await client.send_once(std::move(prepared.builder)));
  // This is checked before decoding, so a 404 body is never read.
  if (response.status() == 404) co_return std::optional<MergeConflictRecord>();
  auto record = co_await decode_json_body<MergeConflictRecord>(std::move(response));
  if (!record) co_return fail(std::move(record).error());
  co_return std::optional<MergeConflictRecord>(std::move(record).value());
}

std::string merge_report_json(const MergeReport& report) { return json::encode(report); }

std::string commit_conflicts_json(const std::optional<MergeConflictRecord>& record) {
  return json::encode(record);
}

}  // namespace corvinthal::artifact_storage::merge
