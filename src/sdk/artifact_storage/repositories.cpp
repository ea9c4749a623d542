// Repository administration and listing, refs and branches, and the
// operation log: requests sent once (the binding's retry driver repeats
// whole operations), except the creation, which goes through the storage
// retry loop.

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "sdk/artifact_storage/storage_client.hpp"
#include "sdk/core/json/json.hpp"

namespace corvinthal::artifact_storage {

namespace {

// One GET below the repository, sent once and decoded as T.
template <class T>
asio::awaitable<SdkResult<Traced<T>>> get_once(const ArtifactStorageClient& client,
                                               const std::string& project, const std::string& repo,
                                               std::string_view suffix,
                                               const GitCredential& credential) {
  // repo_request builds the request under the repository path plus `suffix`, with the credential,
  // and pairs it with a trace id. A failure here returns before anything is sent.
  CVT_CO_TRY_ASSIGN(PreparedRequest prepared,
                    client.repo_request(Method::Get, project, repo, suffix, credential.git_username,
                                        credential.token.view()));
  // A transport or status failure from the single attempt is returned as it is.
  auto answer = co_await client.send_once(std::move(prepared.builder));
  if (!answer) co_return fail(std::move(answer).error());
  // The body is decoded as T, and the value is then paired with the trace id made when the request
  // was prepared.
  auto value = co_await decode_storage_json<T>(std::move(answer).value());
  if (!value) co_return fail(std::move(value).error());
  co_return Traced<T>{std::move(prepared.trace_id), std::move(value).value()};
}

// A request without an answer worth keeping, sent once.
asio::awaitable<SdkResult<std::string>> send_for_trace(const ArtifactStorageClient& client,
                                                       SdkResult<PreparedRequest> prepared) {
  // Taking the SdkResult itself lets callers pass repo_request's result straight in, so a
  // preparation error is forwarded without sending.
  if (!prepared) co_return fail(std::move(prepared).error());
  auto answer = co_await client.send_once(std::move(prepared->builder));
  if (!answer) co_return fail(std::move(answer).error());
  // The string returned comes from expect_success, which is handed the prepared trace id.
  co_return co_await expect_success(std::move(answer).value(), std::move(prepared->trace_id));
}

// co_spawn needs a result it can default-make for a task that threw.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> op) {
  // The optional is empty only when the task threw; in that case the parallel group's
  // exception_ptr is set, and git_repo_info rethrows it before reading the value.
  co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<SdkResult<std::string>> ArtifactStorageClient::create_repo(
    std::string project, std::string repo, std::optional<std::string> default_branch,
    std::optional<std::string> kind, GitCredential credential) const {
  // Creation posts to the repository path itself, with no suffix.
  CVT_CO_TRY_ASSIGN(PreparedRequest prepared,
                    repo_request(Method::Post, project, repo, std::nullopt, credential.git_username,
                                 credential.token.view()));
  // The body is written by hand. With no default branch and kind "filesystem" it is
  // {"default_branch":"main","kind":"filesystem"}; "kind" appears only when given.
  std::string body = "{\"default_branch\":";
  json::write_string(body, default_branch.value_or("main"));
  if (kind) {
    body += ",\"kind\":";
    json::write_string(body, *kind);
  }
  body += '}';
  prepared.builder.json_body(std::move(body));
  // This is the only call in this file that goes through send_with_retries unconditionally;
  // fork_repo uses it only when asked.
  auto answer = co_await send_with_retries(std::move(prepared.builder));
  if (!answer) co_return fail(std::move(answer).error());
  co_return co_await expect_success(std::move(answer).value(), std::move(prepared.trace_id));
}

asio::awaitable<SdkResult<std::string>> ArtifactStorageClient::delete_repo(
    std::string project, std::string repo, GitCredential credential) const {
  co_return co_await send_for_trace(
      *this, repo_request(Method::Delete, project, repo, std::nullopt, credential.git_username,
                          credential.token.view()));
}

asio::awaitable<SdkResult<std::string>> ArtifactStorageClient::fork_repo(
    std::string project, std::string repo, std::string base, std::optional<std::string> snapshot,
    Resend resend, GitCredential credential) const {
  // The base goes in as a path segment. A snapshot is appended as a query value using the same
  // path-segment encoding, for example "fork/main?snapshot=s1".
  std::string suffix = "fork/" + encode_path_segment(base);
  if (snapshot) suffix += "?snapshot=" + encode_path_segment(*snapshot);
  CVT_CO_TRY_ASSIGN(PreparedRequest prepared,
                    repo_request(Method::Post, project, repo, suffix, credential.git_username,
                                 credential.token.view()));
  // Not a conditional expression: g++ 12 miscompiles co_await inside one.
  SdkResult<Response> answer = fail(SdkError::client("fork request not sent"));
  // Only Resend::Once sends a single attempt; any other value goes through the retry loop.
  if (resend == Resend::Once)
    answer = co_await send_once(std::move(prepared.builder));
  else
    answer = co_await send_with_retries(std::move(prepared.builder));
  if (!answer) co_return fail(std::move(answer).error());
  co_return co_await expect_success(std::move(answer).value(), std::move(prepared.trace_id));
}

asio::awaitable<SdkResult<std::string>> ArtifactStorageClient::set_repo_status(
    std::string project, std::string repo, std::string status) const {
  // The credential is looked up for the project rather than taken from the caller.
  CVT_CO_TRY_ASSIGN(GitCredential credential, co_await project_credential(project));
  const std::string suffix = "status?status=" + encode_path_segment(status);
  co_return co_await send_for_trace(
      *this, repo_request(Method::Put, project, repo, suffix, credential.git_username,
                          credential.token.view()));
}

asio::awaitable<SdkResult<RepoMetaInfo>> ArtifactStorageClient::repo_meta(
    std::string project, std::string repo, GitCredential credential) const {
  CVT_CO_TRY_ASSIGN(auto meta, co_await get_once<RepoMetaInfo>(*this, project, repo, "meta", credential));
  // The trace id from get_once is dropped; only the metadata is returned.
  co_return std::move(meta.value);
}

asio::awaitable<SdkResult<ListReposResponse>> ArtifactStorageClient::list_repos(
    std::string project, std::optional<std::string> kind) const {
  CVT_CO_TRY_ASSIGN(GitCredential credential, co_await project_credential(project));
  CVT_CO_TRY_ASSIGN(std::string project_segment, url::path_segment("project id", project));
  // The merged listing keeps the requested project and a null next_after, whatever the pages
  // reported.
  ListReposResponse listing{project, {}, std::nullopt};
  // Every cursor is passed to check_pagination_cursor together with the cursors seen so far; a
  // failure there ends the listing with that error.
  std::unordered_set<std::string> seen;
  std::optional<std::string> after;
  for (;;) {
    url::QueryPairs query;
    if (kind) query.emplace_back("kind", *kind);
    // Comparing the optional with "filesystem" is false when no kind was given, so fresh=true is
    // sent only for filesystem listings.
    if (kind == "filesystem") query.emplace_back("fresh", "true");
    if (after) query.emplace_back("after", *after);
    query.emplace_back("limit", "1000");
    const std::string target =
        fmt::format("{}/project/{}/repos?{}", git_endpoint_, project_segment, url::encode_query(query));
    auto prepared = storage_request(Method::Get, target, credential.git_username, credential.token.view());
    auto answer = co_await send_once(std::move(prepared.builder));
    if (!answer) co_return fail(std::move(answer).error());
    CVT_CO_TRY_ASSIGN(ListReposResponse page,
                      co_await decode_storage_json<ListReposResponse>(std::move(answer).value()));
    // Repositories are appended page after page, in the order the service returned them.
    std::move(page.repos.begin(), page.repos.end(), std::back_inserter(listing.repos));
    if (!page.next_after) co_return listing;
    // The checked cursor becomes `after`, which the next request sends as its "after" parameter.
    CVT_CO_TRY_ASSIGN(after, check_pagination_cursor(seen, std::move(*page.next_after), "repository listing"));
  }
}

asio::awaitable<SdkResult<Traced<ListRefsResponse>>> ArtifactStorageClient::list_refs(
    std::string project, std::string repo, GitCredential credential) const {
  co_return co_await get_once<ListRefsResponse>(*this, project, repo, "refs", credential);
}

asio::awaitable<SdkResult<Traced<ListBranchesResponse>>> ArtifactStorageClient::list_branches(
    std::string project, std::string repo, GitCredential credential) const {
  co_return co_await get_once<ListBranchesResponse>(*this, project, repo, "branches", credential);
}

asio::awaitable<SdkResult<std::string>> ArtifactStorageClient::delete_branch(
    std::string project, std::string repo, std::string branch, GitCredential credential) const {
  co_return co_await send_for_trace(
      *this, repo_request(Method::Delete, project, repo, "branches/" + encode_path_segment(branch),
                          credential.git_username, credential.token.view()));
}

asio::awaitable<SdkResult<std::string>> ArtifactStorageClient::git_repo_info(std::string project,
                                                                             std::string repo) const {
  // Both lists are fetched with one credential looked up for the repository, not with a caller's
  // credential.
  CVT_CO_TRY_ASSIGN(GitCredential credential, co_await repo_credential(project, repo));
  auto ex = co_await asio::this_coro::executor;
  // The first failure cancels the other request: its answer could not
  // change the outcome.
  auto first_failure = [](const std::exception_ptr& e, const auto& result) {
    // An exception, an empty optional or a failed SdkResult all cancel the other task.
    return e || !result || !*result ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  };
  auto [order, branches_error, branches, refs_error, refs] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, optional_of(list_branches(project, repo, credential)), asio::deferred),
          asio::co_spawn(ex, optional_of(list_refs(project, repo, credential)), asio::deferred))
          .async_wait(first_failure, asio::use_awaitable);
  // `order` holds the tasks in the order they finished, so the error reported is from the first
  // task to fail. Example: if refs fails first, order is [1,0], and the refs error is returned
  // even if branches also failed.
  for (std::size_t which : order) {
    const std::exception_ptr& e = which == 0 ? branches_error : refs_error;
    if (e) std::rethrow_exception(e);
    if (which == 0 && !*branches) co_return fail(std::move(*branches).error());
    if (which == 1 && !*refs) co_return fail(std::move(*refs).error());
  }
  std::string out = "{\"repo\":";
  json::write_string(out, repo);
  out += ",\"url\":";
  json::write_string(out, git_remote_url(project, repo));
  // `first` starts false because "repo" and "url" are already written, so "branches" gets its
  // leading comma.
  bool first = false;
  // By this point both results hold values: any exception or error was returned or rethrown above.
  write_branches(out, (*branches)->value.branches, first);
  write_refs(out, (*refs)->value.refs, first);
  out += '}';
  co_return out;
}

asio::awaitable<SdkResult<Traced<ListOperationsResponse>>> ArtifactStorageClient::list_operations_page(
    std::string project, std::string repo, std::optional<std::string> after,
    GitCredential credential) const {
  // Each page asks for up to 1000 entries; the cursor, when there is one, is encoded and appended
  // as "after".
  std::string suffix = "admin/operations?limit=1000";
  if (after) suffix += "&after=" + encode_path_segment(*after);
  co_return co_await get_once<ListOperationsResponse>(*this, project, repo, suffix, credential);
}

asio::awaitable<SdkResult<ListOperationsResponse>> ArtifactStorageClient::list_operations(
    std::string project, std::string repo, GitCredential credential) const {
  // The merged log names the repository as "project/repo" and leaves next_after null.
  ListOperationsResponse log{fmt::format("{}/{}", project, repo), {}, std::nullopt};
  std::unordered_set<std::string> seen;
  std::optional<std::string> after;
  for (;;) {
    // The first page is requested without a cursor; each later page uses the cursor checked at the
    // end of the previous pass.
    CVT_CO_TRY_ASSIGN(auto page, co_await list_operations_page(project, repo, after, credential));
    auto& operations = page.value.operations;
    std::move(operations.begin(), operations.end(), std::back_inserter(log.operations));
    if (!page.value.next_after) co_return log;
    // A failed cursor check ends the loop with its error, and the operations gathered so far are
    // dropped.
    CVT_CO_TRY_ASSIGN(after, check_pagination_cursor(seen, std::move(*page.value.next_after),
                                                     "operation listing"));
  }
}

}  // namespace corvinthal::artifact_storage
