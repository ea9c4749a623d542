#pragma once
// The client of the artifact storage service (git repositories and native
// file systems of a project) and its request road: every storage request is
// built by storage_request (HTTP Basic credential and a fresh traceparent,
// nothing else), sent once or through send_with_retries, and judged by
// check_storage_response, whose errors carry the service's body unchanged.
// The road never uses the platform client's per-request headers or status
// mapping: storage answers keep their own texts.
//
// The operations of this header are declared on ArtifactStorageClient and
// defined beside their records: credentials.cpp, repositories.cpp,
// native_fs.cpp. Later road users (native reads, publication, ingest) build
// on the public road below.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "sdk/artifact_storage/credentials.hpp"
#include "sdk/artifact_storage/native_reads.hpp"
#include "sdk/artifact_storage/repo_records.hpp"
#include "sdk/core/error.hpp"
#include "sdk/core/http/api_client.hpp"
#include "sdk/core/http/request.hpp"
#include "sdk/core/http/url.hpp"
#include "sdk/core/json/json.hpp"

namespace corvinthal::artifact_storage {

namespace asio = boost::asio;

// The platform's public git service: the endpoint of an API URL that names
// neither the local machine nor an "api." host.
inline constexpr std::string_view kDefaultGitEndpoint = "https://git.corvinthal.ai";

// The storage endpoint of a platform API URL: a "localhost" or "127.0.0.1"
// host keeps the caller's URL (the local platform serves both); an "api."
// host becomes "{scheme}://git.{rest of host}" (user, port, path and query
// dropped); anything else, an unparsable URL or an IPv6 host among them,
// is kDefaultGitEndpoint. Trailing "/" are removed from the result.
std::string derive_git_endpoint(std::string_view api_url);

// A repository name must be one path segment the service can store: not
// empty, at most 512 bytes, and without "/", "\", Unicode white space or a
// control character. SdkError::Client otherwise.
SdkResult<void> check_repo_name(std::string_view name);

// The text as one URL path segment or query value: A-Z a-z 0-9 "-" "." "_"
// "~" stay, every other byte is "%XX" (upper-case hex).
using url::encode_path_segment;

// A request ready to send and the trace id of its "traceparent".
struct PreparedRequest {
  RequestBuilder builder;
  std::string trace_id;
};

// The waits of send_with_retries. Tests replace the sleep to see the
// timeline without living through it.
using StorageSleep = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;

inline constexpr int kStorageAttempts = 5;
// The wait after failed attempt `attempt` (0-based): 50 ms << attempt, or
// the Retry-After seconds when longer, never more than 2 s.
std::chrono::milliseconds storage_retry_delay(int attempt, std::optional<std::uint64_t> retry_after_secs);

// The state that every clone of a client shares (storage_client_state.hpp).
struct CredentialCache;
struct ProjectIdCell;

// Native publication (publication.hpp, upload_leases.hpp).
struct NativeDirectBlob;
struct NativeDirectBlobTarget;
struct NativeDirectUploadLeaseResponse;
struct NativeDirectPublishResponse;
struct DirectPartUpload;
struct NativePublication;

// Signed blob URLs carry no time limit of their own: a part download that
// receives nothing for this long has failed its attempt, and so has an
// upload to a signed URL (a publication part, a staged pack) whose store
// takes no byte and sends none for this long.
inline constexpr std::chrono::seconds kPartStallLimit{60};

class ArtifactStorageClient {
 public:
  // A client on `git_endpoint` (trailing "/" removed) with a connection pool
  // of its own that sends the SDK's own User-Agent and no time limit (only
  // transfers to and from signed URLs have a stall limit).
  // `platform` mints tokens; without it minting is refused.
  static SdkResult<ArtifactStorageClient> create(std::string git_endpoint,
                                                 std::optional<ApiClient> platform);

  const std::string& git_endpoint() const noexcept { return git_endpoint_; }
  const std::optional<ApiClient>& platform_client() const noexcept { return platform_; }
  const ApiClient& http_client() const noexcept { return http_; }
  // The wait between attempts of this client's retry loops.
  const StorageSleep& retry_sleep() const noexcept { return sleep_; }

  // The same client (pool, cache, project id cell) waiting through `sleep`
  // between retries.
  ArtifactStorageClient with_retry_sleep(StorageSleep sleep) const;
  // How long a read-plan part download may receive nothing, or the store
  // of an upload to a signed URL take and send nothing, before the attempt
  // counts as failed
  // (kPartStallLimit unless a test shortens it).
  std::chrono::nanoseconds part_stall_limit() const noexcept { return part_stall_; }
  ArtifactStorageClient with_part_stall_limit(std::chrono::nanoseconds limit) const;

  // -- the request road --------------------------------------------------------
  // `method` on `url` with Authorization "Basic base64(user:token)" and a
  // fresh "traceparent". Never fails here: a part that cannot be built is
  // reported when the request is sent.
  PreparedRequest storage_request(Method method, std::string_view url,
                                  std::string_view git_username, std::string_view token) const;
  // storage_request on "{endpoint}/project/{project}/repos/{repo}", then "/"
  // and `suffix` verbatim when given (the caller encodes its own parts).
  // The repository name is checked; the project and repository are encoded
  // as one segment each and must not be empty, "." or "..".
  SdkResult<PreparedRequest> repo_request(Method method, std::string_view project,
                                          std::string_view repo,
                                          std::optional<std::string_view> suffix,
                                          std::string_view git_username,
                                          std::string_view token) const;
  // "{endpoint}/{project}/{repo}", both encoded; no check, no request.
  std::string git_remote_url(std::string_view project, std::string_view repo) const;

  // One attempt; the answer whatever its status, SdkError::Http when it
  // could not be built or sent.
  asio::awaitable<SdkResult<Response>> send_once(RequestBuilder builder) const;
  // send_once for a body sent to a signed URL, which bounds nothing itself:
  // the exchange fails once the store has taken no byte and sent none for
  // part_stall_limit() (connect and TLS, the body, the answer;
  // Request::stall_limit says how it is measured), with SdkError::Http (a
  // timeout) "upload to {URL without its query} stalled: the store took no
  // byte and sent none for {limit}s" over the transport's own words, which
  // the retry loops take as any failed send. There is no limit on the whole.
  asio::awaitable<SdkResult<Response>> send_upload(RequestBuilder builder) const;
  // Up to five attempts: transport failures and 429/5xx answers are tried
  // again (the answer's body drained) after storage_retry_delay; the last
  // answer or transport failure is returned as it is. A request that cannot
  // be sent twice (a streamed body, or one that failed to build) is refused
  // with SdkError::Client before anything is sent.
  asio::awaitable<SdkResult<Response>> send_with_retries(RequestBuilder builder) const;
  // The schedule of send_with_retries around `attempt`, which makes and
  // sends one request each time: SdkError::Http (a transport failure) and
  // 429/5xx answers are tried again; any other error ends it at once.
  // (Taken by reference: g++ 12 corrupts a std::function made from a
  // lambda in the call when it is a coroutine's by-value parameter.)
  using StorageAttempt = std::function<asio::awaitable<SdkResult<Response>>()>;
  asio::awaitable<SdkResult<Response>> retry_storage_attempts(const StorageAttempt& attempt) const;

  // -- credentials (credentials.cpp) ----------------------------------------------
  asio::awaitable<SdkResult<GitCredential>> mint_token(std::string_view project,
                                                       std::optional<std::string> repo) const;
  asio::awaitable<SdkResult<GitCredential>> repo_credential(std::string project,
                                                            std::string repo) const;
  asio::awaitable<SdkResult<GitCredential>> project_credential(std::string project) const;
  // The project named by the caller's credential ("iss" of its token),
  // found once per client and kept.
  asio::awaitable<SdkResult<std::string>> artifact_storage_project_id() const;

  // -- repositories (repositories.cpp) ------------------------------------------------
  asio::awaitable<SdkResult<std::string>> create_repo(std::string project, std::string repo,
                                                      std::optional<std::string> default_branch,
                                                      std::optional<std::string> kind,
                                                      GitCredential credential) const;
  asio::awaitable<SdkResult<std::string>> delete_repo(std::string project, std::string repo,
                                                      GitCredential credential) const;
  asio::awaitable<SdkResult<std::string>> set_repo_status(std::string project, std::string repo,
                                                          std::string status) const;
  // POST "fork/{base}" below `repo` (the repository to create), with
  // "?snapshot={id}" when given, no body; the trace id. A git fork is sent
  // once, a file system's through the storage retry loop.
  enum class Resend : std::uint8_t { Once, WithRetries };
  asio::awaitable<SdkResult<std::string>> fork_repo(std::string project, std::string repo,
                                                    std::string base,
                                                    std::optional<std::string> snapshot,
                                                    Resend resend, GitCredential credential) const;
  asio::awaitable<SdkResult<RepoMetaInfo>> repo_meta(std::string project, std::string repo,
                                                     GitCredential credential) const;
  asio::awaitable<SdkResult<ListReposResponse>> list_repos(std::string project,
                                                           std::optional<std::string> kind) const;
  asio::awaitable<SdkResult<Traced<ListRefsResponse>>> list_refs(std::string project,
                                                                 std::string repo,
                                                                 GitCredential credential) const;
  asio::awaitable<SdkResult<Traced<ListBranchesResponse>>> list_branches(
      std::string project, std::string repo, GitCredential credential) const;
  // DELETE "branches/{branch}", the branch as one segment (a full ref name
  // is not shortened); the trace id.
  asio::awaitable<SdkResult<std::string>> delete_branch(std::string project, std::string repo,
                                                        std::string branch,
                                                        GitCredential credential) const;
  // {"repo","url","branches","refs"}: the repository credential once, the
  // branches and refs requested at once; the first failure ends the call
  // and abandons the other request.
  asio::awaitable<SdkResult<std::string>> git_repo_info(std::string project,
                                                        std::string repo) const;
  asio::awaitable<SdkResult<Traced<ListOperationsResponse>>> list_operations_page(
      std::string project, std::string repo, std::optional<std::string> after,
      GitCredential credential) const;
  asio::awaitable<SdkResult<ListOperationsResponse>> list_operations(std::string project,
                                                                     std::string repo,
                                                                     GitCredential credential) const;

  // -- native file systems (native_fs.cpp) --------------------------------------------
  // {"generation":n,"resolved_commit":id or null}
  asio::awaitable<SdkResult<std::string>> head_status(std::string project, std::string name) const;
  // {"entries":[{"mode","oid","path","size"}]} over every page.
  asio::awaitable<SdkResult<std::string>> list_tree(std::string project, std::string name,
                                                    std::string dir_path,
                                                    std::string version) const;
  // {"snapshots":[...]}: the permanent snapshots of the whole history.
  asio::awaitable<SdkResult<std::string>> list_snapshots(std::string project,
                                                         std::string name) const;
  asio::awaitable<SdkResult<std::string>> retain_snapshot(std::string project, std::string name,
                                                          std::string message,
                                                          std::string request_id) const;
  // Reads the snapshot, then deletes it on condition of the permanence epoch
  // just read; the trace id of the deletion.
  asio::awaitable<SdkResult<std::string>> delete_snapshot(std::string project, std::string name,
                                                          std::string snapshot) const;

  // -- native file reads (native_reads.cpp) ---------------------------------------------
  // The bytes of `path` at `version`, or `range` of them, every byte checked
  // against the plan's content ids.
  asio::awaitable<SdkResult<std::string>> read_file(std::string project, std::string name,
                                                    std::string path, std::string version,
                                                    std::optional<ReadRange> range) const;
  // The read-plan road: the page walk, then the part downloads, unless the
  // plan defers to the file proxy. `encoded_path` is already a URL path.
  asio::awaitable<SdkResult<ReadPlanOutcome>> read_via_read_plan(
      const std::string& project, const std::string& name, const std::string& encoded_path,
      const GitCredential& credential, std::optional<std::string_view> snapshot,
      std::optional<ReadRange> range) const;

  // -- native publication (publication.cpp, upload_leases.cpp, direct_uploads.cpp) --
  // Applies every change at once to the main head: "fs/mutations" when
  // nothing is written, else preparation, lease, targets, part uploads and
  // "fs/publish". The operation id goes unchanged into every attempt of the
  // final request, so a repeated request is never applied twice.
  asio::awaitable<SdkResult<NativeDirectPublishResponse>> publish_filesystem_changes(
      NativePublication publication) const;
  // POST "fs/upload-leases" carrying the first 256 blobs; when that answer
  // is refused or unreadable, once more with `{}` (the copy of the request
  // made for it: without one, "direct upload lease request cannot be
  // retried").
  asio::awaitable<SdkResult<NativeDirectUploadLeaseResponse>> request_upload_lease(
      PreparedRequest lease, std::optional<RequestBuilder> empty_copy,
      std::vector<NativeDirectBlob> blobs) const;
  // POST "fs/upload-leases/{lease}/targets".
  SdkResult<PreparedRequest> request_upload_targets(std::string_view project, std::string_view repo,
                                                    const GitCredential& credential,
                                                    std::string_view lease_id) const;
  // The lease's targets, then those of the blobs it lacked, asked for in
  // batches of the lease's size, four requests at a time, each run to its
  // end; the first failure in the order of ending wins.
  asio::awaitable<SdkResult<std::vector<NativeDirectBlobTarget>>> resolve_upload_targets(
      std::string project, std::string repo, GitCredential credential,
      NativeDirectUploadLeaseResponse lease, std::vector<NativeDirectBlob> blobs) const;
  // Every part PUT to its signed URL, eight at a time, each to its end; the
  // first failure in the order of ending.
  asio::awaitable<SdkResult<void>> upload_direct_parts(std::vector<DirectPartUpload> uploads) const;
  // One part with Content-Length and "x-amz-checksum-sha256", its body made
  // afresh for each of up to five attempts (a file part streamed from disk
  // in reads of at most 1 MiB); no storage credential, no trace context.
  asio::awaitable<SdkResult<void>> upload_direct_part(DirectPartUpload upload) const;

 private:
  ArtifactStorageClient(std::string git_endpoint, std::optional<ApiClient> platform, ApiClient http);

  // GET `suffix` on the repository with the repository credential, sent
  // through send_with_retries (the native request road), with a Range header
  // when `byte_range` is given.
  asio::awaitable<SdkResult<Response>> native_get(const std::string& project,
                                                  const std::string& name,
                                                  const GitCredential& credential,
                                                  std::string_view suffix,
                                                  std::optional<std::string> byte_range = {}) const;
  // The file proxy road of a read: the answer must carry `identity`.
  asio::awaitable<SdkResult<std::string>> read_via_proxy(const std::string& project,
                                                         const std::string& name,
                                                         const std::string& encoded_path,
                                                         const GitCredential& credential,
                                                         std::optional<std::string_view> snapshot,
                                                         std::optional<ReadRange> range,
                                                         const ReadIdentity& identity) const;

  std::string git_endpoint_;
  std::optional<ApiClient> platform_;
  ApiClient http_;
  std::shared_ptr<CredentialCache> credential_cache_;
  std::shared_ptr<ProjectIdCell> project_id_cell_;
  StorageSleep sleep_;
  std::chrono::nanoseconds part_stall_ = kPartStallLimit;
};

// -- judging answers -----------------------------------------------------------------

// 2xx passes; 401 AuthenticationFailed, 403 AuthorizationFailed, any other
// Status, each with the body text as it came (also when empty).
asio::awaitable<SdkResult<Response>> check_storage_response(Response response);
// check_storage_response, then the trace id; the body is not read.
asio::awaitable<SdkResult<std::string>> expect_success(Response response, std::string trace_id);
// The body as text (invalid UTF-8 replaced), empty when it cannot be read.
asio::awaitable<std::string> read_error_body(Response& response);
// The body's length as its Content-Length declares it, when that is exact
// (digits only, and no transfer coding that would override it).
std::optional<std::uint64_t> declared_body_length(const Response& response);
// The body when it is exactly `expected` bytes long, else nothing; a
// declared length that differs is refused before anything is read. With a
// stall limit, a body that sends nothing for that long is nothing too.
asio::awaitable<std::optional<std::string>> read_body_bytes(
    Response response, std::uint64_t expected, std::optional<std::chrono::nanoseconds> stall_limit = std::nullopt);
// The whole seconds of the first Retry-After header ("+" allowed, white
// space trimmed); nothing for a date or any other form.
std::optional<std::uint64_t> retry_after_delay(const Response& response);
std::optional<std::uint64_t> parse_retry_after(std::string_view value);
// Visible ASCII (space included) or tab: a header value that reads as text.
bool visible_header_text(std::string_view value);
// Decimal digits with an optional leading "+" that fit in 64 bits.
std::optional<std::uint64_t> parse_plus_decimal(std::string_view value);

// check_storage_response, the whole body, then one T from its first JSON
// value with the path of a member that fails (SdkError::Decode).
template <class T>
asio::awaitable<SdkResult<T>> decode_storage_json(Response response) {
  auto checked = co_await check_storage_response(std::move(response));
  if (!checked) co_return fail(std::move(checked).error());
  auto body = co_await checked->bytes();
  if (!body) co_return fail(std::move(body).error());
  co_return json::decode_sdk<T>(*body, json::Mode::Strict);
}

// True, with the cursor remembered, when it is neither empty nor one this
// listing has followed already: what keeps a service that repeats itself
// from paging forever.
bool take_fresh_cursor(std::unordered_set<std::string>& seen, const std::string& cursor);

// The guard of the repository and operation listings: an empty cursor, or one this listing
// has already followed, fails with "{label} returned an empty or repeated
// pagination cursor"; otherwise the cursor is remembered and returned.
SdkResult<std::string> check_pagination_cursor(std::unordered_set<std::string>& seen, std::string cursor,
                                               std::string_view label);

}  // namespace corvinthal::artifact_storage
