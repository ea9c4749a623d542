/*
 * Each function here fetches the project's credential, makes one repository call on the client and
 * turns its answer into the returned text. Create and delete read and write the shared
 * PossiblyApplied flag: `note_ambiguous` sets it after a time-out or 5xx, and `applied_before`
 * lets a later attempt take a 409 or 404 as that earlier attempt's success. Fork checks a named
 * snapshot before sending, and leaves retrying to the client. Meta and listing only encode what
 * the client returns.
 */
#include "sdk/artifact_storage/filesystem_lifecycle.hpp"

#include <fmt/format.h>

#include "sdk/artifact_storage/native_paths.hpp"
#include "sdk/core/json/json.hpp"

namespace corvinthal::artifact_storage {

namespace {

constexpr std::string_view kFilesystemKind = "filesystem";

// Built as a key-sorted object: "default_branch" comes first.
std::string branch_and_trace(std::string_view default_branch, std::string_view trace_id) {
  // Keys are written in order by hand, with `json::write_string` quoting each value: ("main",
  // "abc") gives {"default_branch":"main","trace_id":"abc"}.
  std::string out = "{\"default_branch\":";
  json::write_string(out, default_branch);
  out += ",\"trace_id\":";
  json::write_string(out, trace_id);
  out += '}';
  return out;
}

// An error that carries no HTTP status has an empty optional, which never equals a status.
bool has_status(const SdkError& e, std::uint16_t status) { return e.http_status() == status; }

void note_ambiguous(const SdkError& e, const PossiblyApplied& possibly_applied) {
  // The release pairs with the acquire in `applied_before`, so a later attempt on another thread
  // sees the flag. Nothing here clears it, so one ambiguous failure holds for every later attempt
  // of the call.
  if (is_ambiguous_failure(e)) possibly_applied->store(true, std::memory_order_release);
}

bool applied_before(const PossiblyApplied& possibly_applied) {
  return possibly_applied->load(std::memory_order_acquire);
}

}  // namespace

bool is_ambiguous_failure(const SdkError& e) {
  // A transport error is judged by its time-out flag alone, so a refused connection is not
  // ambiguous. Otherwise a status in 500..599 is: 503 is ambiguous, 404 is not.
  if (const HttpError* http = e.http_error()) return http->timeout;
  if (auto status = e.http_status()) return *status >= 500 && *status <= 599;
  return false;
}

asio::awaitable<SdkResult<std::string>> create_filesystem_body(const ArtifactStorageClient& client,
                                                               std::string project, std::string name,
                                                               PossiblyApplied possibly_applied) {
  // A credential failure returns before any request is sent, so it never sets the flag.
  CVT_CO_TRY_ASSIGN(GitCredential credential, co_await client.project_credential(project));
  auto created = co_await client.create_repo(project, name, std::string("main"),
                                             std::string(kFilesystemKind), credential);
  // A fresh creation reports "main", the branch it just asked for, with the trace id from the
  // client.
  if (created) co_return branch_and_trace("main", *created);
  const SdkError& failure = created.error();
  // A 409 with no earlier ambiguous failure is a plain conflict and falls through to the error
  // below. Only after one is the existing repository looked up.
  if (has_status(failure, 409) && applied_before(possibly_applied)) {
    CVT_CO_TRY_ASSIGN(RepoMetaInfo meta, co_await client.repo_meta(project, name, credential));
    // Adopted with its own default branch, which need not be "main", and an empty trace id, since
    // this attempt created nothing.
    if (meta.kind == kFilesystemKind) co_return branch_and_trace(meta.default_branch, "");
    co_return fail(SdkError::client(fmt::format("a non-filesystem repo named {} already exists", name)));
  }
  // Reached by every other failure, and by a 409 when nothing may have been applied; only a
  // time-out or 5xx marks the flag here.
  note_ambiguous(failure, possibly_applied);
  co_return fail(std::move(created).error());
}

asio::awaitable<SdkResult<std::string>> delete_filesystem_body(const ArtifactStorageClient& client,
                                                               std::string project, std::string name,
                                                               PossiblyApplied possibly_applied) {
  CVT_CO_TRY_ASSIGN(GitCredential credential, co_await client.project_credential(project));
  auto deleted = co_await client.delete_repo(project, name, credential);
  if (deleted) co_return std::move(deleted).value();
  // Same rule as create: a 404 counts as success only when an earlier attempt may already have
  // deleted it.
  if (has_status(deleted.error(), 404) && applied_before(possibly_applied)) co_return std::string();
  note_ambiguous(deleted.error(), possibly_applied);
  co_return fail(std::move(deleted).error());
}

asio::awaitable<SdkResult<std::string>> fork_filesystem_body(const ArtifactStorageClient& client,
                                                             std::string project, std::string name,
                                                             std::string base,
                                                             std::optional<std::string> snapshot) {
  CVT_CO_TRY_ASSIGN(GitCredential credential, co_await client.project_credential(project));
  // The snapshot is checked locally before any request. A parse error propagates, and text that is
  // not a snapshot id is refused. The original string is what the fork sends.
  if (snapshot) {
    CVT_CO_TRY_ASSIGN(std::optional<std::string_view> id, parse_native_version(*snapshot));
    if (!id) co_return fail(SdkError::client("filesystem fork snapshot must be a 64-character snapshot id"));
  }
  // Fork takes no PossiblyApplied flag; resends are left to the client through
  // Resend::WithRetries.
  CVT_CO_TRY_ASSIGN(std::string trace_id,
                    co_await client.fork_repo(project, name, base, snapshot,
                                              ArtifactStorageClient::Resend::WithRetries, credential));
  co_return branch_and_trace("main", trace_id);
}

asio::awaitable<SdkResult<std::string>> filesystem_meta_body(const ArtifactStorageClient& client,
                                                             std::string project, std::string name) {
  CVT_CO_TRY_ASSIGN(GitCredential credential, co_await client.project_credential(project));
  CVT_CO_TRY_ASSIGN(RepoMetaInfo meta, co_await client.repo_meta(project, name, credential));
  // No kind check: the metadata of whatever repository has that name is encoded.
  co_return json::encode(meta);
}

asio::awaitable<SdkResult<std::string>> list_filesystems_body(const ArtifactStorageClient& client,
                                                              std::string project) {
  // The only body that fetches no credential: `list_repos` takes just the project and the kind to
  // filter by.
  CVT_CO_TRY_ASSIGN(ListReposResponse listing,
                    co_await client.list_repos(project, std::string(kFilesystemKind)));
  co_return write_repo_listing(listing);
}

}  // namespace corvinthal::artifact_storage
