// The native file-system requests of the head, the directory listing and
// the snapshots. Each takes the repository credential and goes through the
// storage retry loop, whatever its method.

#include <fmt/format.h>

#include "sdk/artifact_storage/native_paths.hpp"
#include "sdk/artifact_storage/native_records.hpp"
#include "sdk/artifact_storage/storage_client.hpp"
#include "sdk/core/json/json.hpp"

namespace corvinthal::artifact_storage {

// Shared GET path: builds the repository request for suffix with the given credential, optionally
// adds Range, and sends through the retry loop; callers decode the answer.
asio::awaitable<SdkResult<Response>> ArtifactStorageClient::native_get(
    const std::string& project, const std::string& name, const GitCredential& credential,
    std::string_view suffix, std::optional<std::string> byte_range) const {
  CVT_CO_TRY_ASSIGN(PreparedRequest prepared,
                    repo_request(Method::Get, project, name, suffix, credential.git_username,
                                 credential.token.view()));
  // The range string is passed through unchanged; nullopt sends no Range header.
  if (byte_range) prepared.builder.header("Range", *byte_range);
  co_return co_await send_with_retries(std::move(prepared.builder));
}

// Fetches fs/head, decodes it and rewrites it with write_head_status; credential, send and decode
// errors return early in that order.
asio::awaitable<SdkResult<std::string>> ArtifactStorageClient::head_status(std::string project,
                                                                           std::string name) const {
  CVT_CO_TRY_ASSIGN(GitCredential credential, co_await repo_credential(project, name));
  CVT_CO_TRY_ASSIGN(Response answer, co_await native_get(project, name, credential, "fs/head"));
  CVT_CO_TRY_ASSIGN(NativeHeadResponse head, co_await decode_storage_json<NativeHeadResponse>(std::move(answer)));
  co_return write_head_status(head);
}

asio::awaitable<SdkResult<std::string>> ArtifactStorageClient::list_tree(std::string project,
                                                                         std::string name,
                                                                         std::string dir_path,
                                                                         std::string version) const {
  // An empty dir_path skips validation and is sent as an empty path parameter.
  if (!dir_path.empty()) CVT_CO_TRY(validate_native_path(dir_path));
  // A version that parses to nullopt leaves snapshot out of every page's query.
  CVT_CO_TRY_ASSIGN(std::optional<std::string_view> snapshot, parse_native_version(version));
  std::vector<TreeEntry> entries;
  // Holds the cursors seen so far; a cursor take_fresh_cursor refuses ends the listing with an
  // error instead of requesting pages for ever.
  std::unordered_set<std::string> used;
  std::optional<std::string> after;
  for (;;) {
    url::QueryPairs query;
    if (snapshot) query.emplace_back("snapshot", std::string(*snapshot));
    query.emplace_back("path", dir_path);
    if (after) query.emplace_back("after", *after);
    // Every page asks for at most 1000 entries; after carries the previous page's cursor.
    query.emplace_back("limit", "1000");
    // Taken for every page: a listing long enough to outlive a minted token
    // picks up its replacement.
    CVT_CO_TRY_ASSIGN(GitCredential credential, co_await repo_credential(project, name));
    CVT_CO_TRY_ASSIGN(Response answer, co_await native_get(project, name, credential,
                                                           "fs/entries?" + url::encode_query(query)));
    CVT_CO_TRY_ASSIGN(TreePage page, co_await decode_storage_json<TreePage>(std::move(answer)));
    // Entries accumulate in page order across all pages before a single write.
    std::move(page.entries.begin(), page.entries.end(), std::back_inserter(entries));
    // The truncated flag ends the loop; next_after is consulted only for a truncated page.
    if (!page.truncated) co_return write_tree_listing(entries);
    if (!page.next_after || !take_fresh_cursor(used, *page.next_after))
      co_return fail(SdkError::client("directory listing truncated without a fresh pagination cursor"));
    after = std::move(page.next_after);
  }
}

asio::awaitable<SdkResult<std::string>> ArtifactStorageClient::list_snapshots(std::string project,
                                                                              std::string name) const {
  // Unlike list_tree, this listing uses one credential for every page.
  CVT_CO_TRY_ASSIGN(GitCredential credential, co_await repo_credential(project, name));
  std::vector<NativeFilesystemSnapshot> kept;
  std::unordered_set<std::string> used;
  std::optional<std::string> after;
  for (;;) {
    std::string suffix = "fs/snapshots?limit=1000";
    // The cursor is escaped as a path segment and appended to the fixed query; the first page has
    // no after.
    if (after) suffix += "&after=" + encode_path_segment(*after);
    CVT_CO_TRY_ASSIGN(Response answer, co_await native_get(project, name, credential, suffix));
    CVT_CO_TRY_ASSIGN(NativeFilesystemSnapshotPage page,
                      co_await decode_storage_json<NativeFilesystemSnapshotPage>(std::move(answer)));
    for (auto& s : page.snapshots)
      if (s.snapshot_class == "permanent_snapshot") kept.push_back(std::move(s));
    // This listing ends when next_after is absent; no truncated flag is read here.
    if (!page.next_after) co_return write_snapshot_listing(kept);
    if (!take_fresh_cursor(used, *page.next_after))
      co_return fail(SdkError::client("native snapshot history returned a repeated or empty cursor"));
    after = std::move(page.next_after);
  }
}

asio::awaitable<SdkResult<std::string>> ArtifactStorageClient::retain_snapshot(
    std::string project, std::string name, std::string message, std::string request_id) const {
  CVT_CO_TRY_ASSIGN(GitCredential credential, co_await repo_credential(project, name));
  CVT_CO_TRY_ASSIGN(PreparedRequest prepared,
                    repo_request(Method::Post, project, name, "fs/snapshots", credential.git_username,
                                 credential.token.view()));
  // The body {"message":…,"request_id":…} is built by hand; write_string supplies quoting and
  // escaping.
  std::string body = "{\"message\":";
  json::write_string(body, message);
  body += ",\"request_id\":";
  json::write_string(body, request_id);
  body += '}';
  prepared.builder.json_body(std::move(body));
  CVT_CO_TRY_ASSIGN(Response answer, co_await send_with_retries(std::move(prepared.builder)));
  CVT_CO_TRY_ASSIGN(auto retained,
                    co_await decode_storage_json<NativeFilesystemSnapshotRetentionResponse>(std::move(answer)));
  // The decoded retention answer is encoded again, not passed through as the raw body.
  co_return json::encode(retained);
}

asio::awaitable<SdkResult<std::string>> ArtifactStorageClient::delete_snapshot(
    std::string project, std::string name, std::string snapshot) const {
  // A version that parses to nullopt is refused before any credential is fetched.
  CVT_CO_TRY_ASSIGN(std::optional<std::string_view> id, parse_native_version(snapshot));
  if (!id) co_return fail(SdkError::client("filesystem snapshot must be a 64-character snapshot id"));
  CVT_CO_TRY_ASSIGN(GitCredential credential, co_await repo_credential(project, name));
  // The same item path serves both the GET of the current snapshot and the DELETE.
  const std::string item = "fs/snapshots/" + encode_path_segment(*id);
  CVT_CO_TRY_ASSIGN(Response read, co_await native_get(project, name, credential, item));
  CVT_CO_TRY_ASSIGN(NativeFilesystemSnapshot current,
                    co_await decode_storage_json<NativeFilesystemSnapshot>(std::move(read)));
  // The epoch just read is the precondition: a snapshot whose permanence
  // changed meanwhile is refused by the service, not deleted.
  CVT_CO_TRY_ASSIGN(PreparedRequest prepared,
                    repo_request(Method::Delete, project, name,
                                 fmt::format("{}?expected_permanence_epoch={}", item, current.permanence_epoch),
                                 credential.git_username, credential.token.view()));
  CVT_CO_TRY_ASSIGN(Response deleted, co_await send_with_retries(std::move(prepared.builder)));
  // Only success is checked; the prepared request's trace id goes to expect_success.
  co_return co_await expect_success(std::move(deleted), std::move(prepared.trace_id));
}

}  // namespace corvinthal::artifact_storage
