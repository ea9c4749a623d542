/*
 * Defines the artifact-storage methods of the Python client as static descriptor structs. Each
 * struct gives a method name, a Python signature and an argument tuple, and it may also give a
 * prepare step, an asynchronous run and a write step. prepare checks the arguments and packs them
 * into an input struct. run takes the shared client state and that input and awaits a storage
 * call. write turns the result of run into text or bytes, as the parameter and return types show.
 * Shared bases supply the retry settings, the argument tuples and the segment checks, so most
 * structs only add a name and a run body.
 */
#pragma once
// The artifact storage methods of CloudApiClient (file systems and git
// repositories), one definition each (see binding/methods.hpp). Included
// only by cloud_api_client.cpp, which enters them in the table.
//
// Every retrying method shares one policy: five gateway retries, transient
// failures within the window, notices labelled "artifact storage request".
// Project ids, repository and file-system names, branches, bases, job ids,
// commits and snapshot ids become one path segment each; "", "." and ".."
// would address the collection or the resource above, so they are refused
// with the lock held, before even a credential is asked for.

#include <atomic>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "python/binding/methods.hpp"
#include "python/cloud_api_client.hpp"
#include "sdk/artifact_storage/filesystem_lifecycle.hpp"
#include "sdk/artifact_storage/ingest/commit_job.hpp"
#include "sdk/artifact_storage/ingest/commit_request.hpp"
#include "sdk/artifact_storage/ingest/push_worktree.hpp"
#include "sdk/artifact_storage/merge/merge.hpp"
#include "sdk/artifact_storage/native_paths.hpp"
#include "sdk/artifact_storage/publication.hpp"
#include "sdk/core/json/json.hpp"
#include "sdk/core/shared_bytes.hpp"
#include "sdk/sandboxes/path_values.hpp"

namespace corvinthal::py::storage_methods {

namespace storage = artifact_storage;
using State = CloudApiClientState;
using storage::GitCredential;

// -- shared shapes ----------------------------------------------------------------

struct StorageMethod {
  using Class = CloudApiClient;
  static constexpr std::string_view retry_label = retry::kArtifactStorageLabel;
  // Every derived struct inherits these two members. A struct that declares its own retry, such as
  // ArtifactStorageProjectId or FsPublicationMethod, hides this gateway setting for itself only.
  static constexpr RetrySettings retry = RetrySettings::gateway(5);
};

// A parameter name as a template argument.
template <std::size_t N>
struct ParamName {
  // A structural type with a public array, so a string literal can be used directly as a template
  // argument, as in RepoMethod<"repo">.
  char text[N];
  constexpr ParamName(const char (&s)[N]) {
    // N counts the terminating null of the literal, and the loop copies it along with the rest:
    // "repo" gives N = 5 and stores five chars.
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  // Drops the terminating null, so "repo" yields a view of length 4 that points into this object's
  // own array.
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// value is a reference, so a Segment is valid only while the named string lives. Every use in this
// file builds Segments inside a single check_segments call over the caller's parameters.
struct Segment {
  std::string_view param;
  // Refers to the caller's string rather than copying it, so the check reads the very text that
  // prepare moves into its result afterwards.
  const std::string& value;
  // A repository name: an empty one is left to the storage client, which
  // refuses it in its own words once the credential is at hand.
  bool repository = false;
};

// Checks each segment in list order, so when several are bad the error names the first bad one.
inline SdkResult<void> check_segments(std::initializer_list<Segment> segments) {
  for (const Segment& s : segments)
    if (!(s.repository && s.value.empty())) CVT_TRY(sandboxes::check_path_value(s.param, s.value));
  // An empty list, or a list whose segments all pass, succeeds with no value.
  return {};
}

// repo holds either a git repository name or a file-system name, because RepoMethod<"name"> fills
// the same field.
struct RepoRef {
  std::string project;
  std::string repo;
};

// A value under one repository: a branch, job, commit, base or snapshot.
struct RepoItem {
  // The repository that item belongs to. ForkGitRepo and ForkFilesystem use item for the base
  // being copied, not for a value inside the repository.
  RepoRef at;
  std::string item;
};

// Methods whose parameters are (project_id, Repo).
template <ParamName Repo>
struct RepoMethod : StorageMethod {
  using Args = std::tuple<Text, Text>;
  // The strings are taken by value, checked, and then moved into the result. Repo only changes the
  // parameter name that an error reports, for example "repo" or "name".
  static SdkResult<RepoRef> prepare(std::string project, std::string repo) {
    // project is always checked. An empty repo value is passed through, following the repository
    // rule in check_segments.
    CVT_TRY(check_segments({{"project_id", project}, {Repo.view(), repo, true}}));
    return RepoRef{std::move(project), std::move(repo)};
  }
};

// Methods whose parameters are (project_id, Repo, Item), all three segments.
template <ParamName Repo, ParamName Item>
struct RepoItemMethod : StorageMethod {
  using Args = std::tuple<Text, Text, Text>;
  // The item segment carries no repository flag, so unlike the repository name an empty item is
  // refused here.
  static SdkResult<RepoItem> prepare(std::string project, std::string repo, std::string item) {
    // The segments are checked in signature order: project_id, then the repository, then the item.
    CVT_TRY(check_segments({{"project_id", project}, {Repo.view(), repo, true}, {Item.view(), item}}));
    return RepoItem{{std::move(project), std::move(repo)}, std::move(item)};
  }
};

// Awaits the operation and discards the text of a successful reply. An error passes through
// unchanged, and success becomes the none result.
inline asio::awaitable<SdkResult<NoneResult>> as_none(asio::awaitable<SdkResult<std::string>> operation) {
  CVT_CO_TRY(co_await std::move(operation));
  co_return NoneResult{};
}

// -- project identity and credentials ------------------------------------------------

// Keeps the lock and runs once: the project is asked for at most once per
// object, and a caller that waits here holds no other Python thread's work.
struct ArtifactStorageProjectId : StorageMethod {
  // Overrides the gateway(5) setting inherited from StorageMethod, so this method makes a single
  // attempt.
  static constexpr RetrySettings retry = RetrySettings::once();
  static constexpr std::string_view name = "artifact_storage_project_id";
  static constexpr std::string_view signature = "";
  static constexpr std::string_view doc =
      "Return the project selected by ingress for Artifact Storage operations.\n"
      "\n"
      "This uses the ordinary short-lived Artifact Storage credential mint. It does not\n"
      "introspect the API key, and the resulting credential remains cached for subsequent\n"
      "repository/filesystem requests.";
  using Args = std::tuple<>;
  // There is no prepare step and the argument tuple is empty. The result is the storage client's
  // project string, returned as is.
  static asio::awaitable<SdkResult<std::string>> run(const State& s) {
    return s.storage.artifact_storage_project_id();
  }
};

// Neither argument is a path segment: the project keys the cache and the
// repository goes into the mint request as it is.
struct GitCredentialMethod : StorageMethod {
  static constexpr std::string_view name = "git_credential";
  static constexpr std::string_view signature = "project_id, repo=None";
  using Args = std::tuple<Text, OptText>;
  static asio::awaitable<SdkResult<GitCredential>> run(const State& s, std::string project,
                                                       std::optional<std::string> repo) {
    // When repo is given, the credential is scoped to that repository. Otherwise it covers the
    // whole project.
    if (repo) return s.storage.repo_credential(std::move(project), std::move(*repo));
    return s.storage.project_credential(std::move(project));
  }
  // The credential object goes back to Python as JSON text.
  static SdkResult<std::string> write(GitCredential credential) { return json::encode(credential); }
};

// -- repositories ---------------------------------------------------------------------

// Computed with the lock held; nothing is checked or sent.
struct GitRepoUrl {
  using Class = CloudApiClient;
  static constexpr std::string_view name = "git_repo_url";
  static constexpr std::string_view signature = "project_id, repo";
  using Args = std::tuple<Text, Text>;
  // Not derived from StorageMethod, so this struct carries no retry settings. It offers a
  // synchronous call in place of run, and the URL is built from the raw arguments.
  static std::string call(const State& s, std::string project, std::string repo) {
    return s.storage.git_remote_url(project, repo);
  }
};

// default_branch is optional and is not checked as a path segment. It reaches create_repo exactly
// as given.
struct CreateRepoInput {
  RepoRef at;
  std::optional<std::string> default_branch;
};

struct CreateGitRepo : StorageMethod {
  static constexpr std::string_view name = "create_git_repo";
  static constexpr std::string_view signature = "project_id, repo, default_branch=None";
  using Args = std::tuple<Text, Text, OptText>;
  // Uses the same project and repository check as the other repository methods, so the rules
  // cannot drift between them.
  static SdkResult<CreateRepoInput> prepare(std::string project, std::string repo,
                                            std::optional<std::string> default_branch) {
    CVT_TRY_ASSIGN(RepoRef at, RepoMethod<"repo">::prepare(std::move(project), std::move(repo)));
    return CreateRepoInput{std::move(at), std::move(default_branch)};
  }
  // {"repo","trace_id","url"}: a key-sorted object.
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const CreateRepoInput& in) {
    // Like delete and fork, this step mints a project-wide credential rather than a
    // repository-scoped one.
    CVT_CO_TRY_ASSIGN(GitCredential credential, co_await s.storage.project_credential(in.at.project));
    CVT_CO_TRY_ASSIGN(std::string trace_id, co_await s.storage.create_repo(in.at.project, in.at.repo,
                                                                           in.default_branch, std::nullopt,
                                                                           credential));
    // The JSON is written by hand, with keys in sorted order. repo echoes the caller's name, and
    // url is computed locally from that name, not read from the service reply.
    std::string out = "{\"repo\":";
    json::write_string(out, in.at.repo);
    out += ",\"trace_id\":";
    json::write_string(out, trace_id);
    out += ",\"url\":";
    json::write_string(out, s.storage.git_remote_url(in.at.project, in.at.repo));
    out += '}';
    co_return out;
  }
};

struct ListGitRepos : StorageMethod {
  static constexpr std::string_view name = "list_git_repos";
  static constexpr std::string_view signature = "project_id";
  using Args = std::tuple<Text>;
  // The checked project string itself is the input that run receives.
  static SdkResult<std::string> prepare(std::string project) {
    CVT_TRY(check_segments({{"project_id", project}}));
    return project;
  }
  // No kind: repositories of every kind, file systems included.
  static asio::awaitable<SdkResult<storage::ListReposResponse>> run(const State& s, const std::string& project) {
    // Passes std::nullopt for the kind, so nothing filters the listing by kind.
    return s.storage.list_repos(project, std::nullopt);
  }
  // The response is serialized by the shared listing writer.
  static SdkResult<std::string> write(storage::ListReposResponse listing) {
    return storage::write_repo_listing(listing);
  }
};

// Sent once: a 404 is a failure, never taken as already deleted.
struct DeleteGitRepo : RepoMethod<"repo"> {
  static constexpr std::string_view name = "delete_git_repo";
  static constexpr std::string_view signature = "project_id, repo";
  // Mints a project-wide credential first. as_none then drops the reply body of a successful
  // delete.
  static asio::awaitable<SdkResult<NoneResult>> run(const State& s, const RepoRef& in) {
    CVT_CO_TRY_ASSIGN(GitCredential credential, co_await s.storage.project_credential(in.project));
    co_return co_await as_none(s.storage.delete_repo(in.project, in.repo, std::move(credential)));
  }
};

// `repo` is the repository to create, `base_repo` the one it copies.
struct ForkGitRepo : RepoItemMethod<"repo", "base_repo"> {
  static constexpr std::string_view name = "fork_git_repo";
  static constexpr std::string_view signature = "project_id, repo, base_repo";
  // {"base_repo","repo","trace_id","url"}: a key-sorted object.
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const RepoItem& in) {
    // in.at.repo is the new repository and in.item is base_repo, because RepoItemMethod checked
    // them in that order.
    CVT_CO_TRY_ASSIGN(GitCredential credential, co_await s.storage.project_credential(in.at.project));
    CVT_CO_TRY_ASSIGN(std::string trace_id,
                      co_await s.storage.fork_repo(in.at.project, in.at.repo, in.item, std::nullopt,
                                                   storage::ArtifactStorageClient::Resend::Once, credential));
    // The output has the keys base_repo, repo, trace_id and url in that order. For example,
    // forking "base" into "copy" writes "base_repo":"base" and then "repo":"copy", and url points
    // at copy.
    std::string out = "{\"base_repo\":";
    json::write_string(out, in.item);
    out += ",\"repo\":";
    json::write_string(out, in.at.repo);
    out += ",\"trace_id\":";
    json::write_string(out, trace_id);
    out += ",\"url\":";
    json::write_string(out, s.storage.git_remote_url(in.at.project, in.at.repo));
    out += '}';
    co_return out;
  }
};

// The status is fixed at compile time. This run fetches no credential itself, unlike
// delete_git_repo.
template <ParamName Status>
struct SetRepoStatus : RepoMethod<"repo"> {
  static constexpr std::string_view signature = "project_id, repo";
  static asio::awaitable<SdkResult<NoneResult>> run(const State& s, const RepoRef& in) {
    // Builds a fresh std::string from the compile-time view on each call, because set_repo_status
    // takes an owned string.
    return as_none(s.storage.set_repo_status(in.project, in.repo, std::string(Status.view())));
  }
};

// Archive and restore differ only in their name and status text. Both inherit the signature, the
// prepare check and run from SetRepoStatus.
struct ArchiveGitRepo : SetRepoStatus<"readonly"> {
  static constexpr std::string_view name = "archive_git_repo";
};
struct RestoreGitRepo : SetRepoStatus<"active"> {
  static constexpr std::string_view name = "restore_git_repo";
};

struct GitRepoInfo : RepoMethod<"repo"> {
  static constexpr std::string_view name = "git_repo_info";
  static constexpr std::string_view signature = "project_id, repo";
  // Fetches no credential here and returns the storage client's string to Python unchanged, with
  // no write step.
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const RepoRef& in) {
    return s.storage.git_repo_info(in.project, in.repo);
  }
};

// {"repo": the service's own name, then the listing's member}.
template <class Listing, auto Fetch, auto Items, auto Write>
struct RepoListing : RepoMethod<"repo"> {
  static constexpr std::string_view signature = "project_id, repo";
  // Unlike list_git_repos, this mints a credential scoped to the one repository. It then calls the
  // member function that Fetch points to.
  static asio::awaitable<SdkResult<Traced<Listing>>> run(const State& s, const RepoRef& in) {
    CVT_CO_TRY_ASSIGN(GitCredential credential, co_await s.storage.repo_credential(in.project, in.repo));
    // Fetch is a pointer to a member function, so it is called on s.storage through the .*
    // operator, with the project, the repository and the credential.
    co_return co_await (s.storage.*Fetch)(in.project, in.repo, std::move(credential));
  }
  // Reads only listing.value, so the trace attached by Traced does not appear in the output.
  static SdkResult<std::string> write(Traced<Listing> listing) {
    std::string out = "{\"repo\":";
    json::write_string(out, listing.value.repo);
    // first is false because the repo member has already been written ahead of the listing's
    // member.
    bool first = false;
    // Items is a pointer to a data member, so listing.value.*Items selects the branches or refs
    // vector that Write appends.
    Write(out, listing.value.*Items, first);
    out += '}';
    return out;
  }
};

// Both listings share RepoListing and differ only in the response type, the fetch call, the member
// list and the writer.
struct ListGitBranches
    : RepoListing<storage::ListBranchesResponse, &storage::ArtifactStorageClient::list_branches,
                  &storage::ListBranchesResponse::branches, &storage::write_branches> {
  static constexpr std::string_view name = "list_git_branches";
};
struct ListGitRefs : RepoListing<storage::ListRefsResponse, &storage::ArtifactStorageClient::list_refs,
                                 &storage::ListRefsResponse::refs, &storage::write_refs> {
  static constexpr std::string_view name = "list_git_refs";
};

struct DeleteGitBranch : RepoItemMethod<"repo", "branch"> {
  static constexpr std::string_view name = "delete_git_branch";
  static constexpr std::string_view signature = "project_id, repo, branch";
  static asio::awaitable<SdkResult<NoneResult>> run(const State& s, const RepoItem& in) {
    // Uses a repository-scoped credential. The branch is a checked segment, so an empty branch is
    // refused before this step runs.
    CVT_CO_TRY_ASSIGN(GitCredential credential, co_await s.storage.repo_credential(in.at.project, in.at.repo));
    co_return co_await as_none(s.storage.delete_branch(in.at.project, in.at.repo, in.item, std::move(credential)));
  }
};

// -- history: operations, commit jobs, pushes -------------------------------------------

struct ListGitOperations : RepoMethod<"repo"> {
  static constexpr std::string_view name = "list_git_operations";
  static constexpr std::string_view signature = "project_id, repo";
  // Mints a project-wide credential, while the branch and ref listings use one scoped to the
  // repository.
  static asio::awaitable<SdkResult<storage::ListOperationsResponse>> run(const State& s, const RepoRef& in) {
    CVT_CO_TRY_ASSIGN(GitCredential credential, co_await s.storage.project_credential(in.project));
    co_return co_await s.storage.list_operations(in.project, in.repo, std::move(credential));
  }
  // The operations log goes back as plain JSON encoding, without the repo-first layout of
  // RepoListing.
  static SdkResult<std::string> write(storage::ListOperationsResponse log) { return json::encode(log); }
};

// Read once, without waiting for a new generation; a failed job is a
// result like any other.
struct GitCommitStatus : RepoItemMethod<"repo", "job_id"> {
  static constexpr std::string_view name = "git_commit_status";
  static constexpr std::string_view signature = "project_id, repo, job_id";
  // Mints a repository-scoped credential and then reads the job named by in.item.
  static asio::awaitable<SdkResult<storage::ingest::CommitJobStatus>> run(const State& s, const RepoItem& in) {
    CVT_CO_TRY_ASSIGN(GitCredential credential, co_await s.storage.repo_credential(in.at.project, in.at.repo));
    co_return co_await storage::ingest::get_commit_job(s.storage, std::move(credential), in.at.project,
                                                       in.at.repo, in.item, std::nullopt);
  }
  // A successful read is encoded whatever state the job is in, including a failed job.
  static SdkResult<std::string> write(storage::ingest::CommitJobStatus status) { return json::encode(status); }
};

// Only the project, repo and branch are path segments. root, message and expect_oid are passed on
// unchecked.
struct WorktreePush {
  RepoRef at;
  // Handed to push_git_worktree_body unchanged. It is not a path segment of the request.
  std::string root;
  std::string branch;
  std::string message;
  // Optional, passed unchanged to push_git_worktree_body.
  std::optional<std::string> expect_oid;
  std::string idempotency_key;
};

// The key is made once per call: a retry after a lost commit answer must
// reattach to the first commit job, not start a second commit.
struct PushGitWorktree : StorageMethod {
  static constexpr std::string_view name = "push_git_worktree";
  static constexpr std::string_view signature = "project_id, repo, root, branch, message, expect_oid";
  using Args = std::tuple<Text, Text, Text, Text, Text, OptText>;
  static SdkResult<WorktreePush> prepare(std::string project, std::string repo, std::string root,
                                         std::string branch, std::string message,
                                         std::optional<std::string> expect_oid) {
    // root, message and expect_oid take no part in the segment check.
    CVT_TRY(check_segments({{"project_id", project}, {"repo", repo, true}, {"branch", branch}}));
    // The key lives in the prepared input and run reads it on every attempt, so all retries of one
    // call carry the same key.
    return WorktreePush{{std::move(project), std::move(repo)}, std::move(root), std::move(branch),
                        std::move(message), std::move(expect_oid), storage::ingest::new_idempotency_key()};
  }
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const WorktreePush& in) {
    // Passes every prepared field through unchanged, together with the key created in prepare.
    return storage::ingest::push_git_worktree_body(s.storage, in.at.project, in.at.repo, in.root, in.branch,
                                                   in.message, in.expect_oid, in.idempotency_key);
  }
};

// -- merges -------------------------------------------------------------------------------

struct MergeInput {
  RepoRef at;
  // Built field by field in prepare from the Python arguments.
  storage::merge::MergeRequest request;
};

// A merge stopped by conflicts is a report, not an exception.
struct MergeGitRepo : StorageMethod {
  static constexpr std::string_view name = "merge_git_repo";
  static constexpr std::string_view signature =
      "project_id, repo, ours, theirs, preflight=False, deep=False, materialize=False, message=None, base=None";
  using Args = std::tuple<Text, Text, Text, Text, Flag, Flag, Flag, OptText, OptText>;
  // ours, theirs and base go into the request without any segment check. Only the project and
  // repository are checked.
  static SdkResult<MergeInput> prepare(std::string project, std::string repo, std::string ours,
                                       std::string theirs, bool preflight, bool deep, bool materialize,
                                       std::optional<std::string> message, std::optional<std::string> base) {
    CVT_TRY_ASSIGN(RepoRef at, RepoMethod<"repo">::prepare(std::move(project), std::move(repo)));
    // The flags map by position: preflight, deep and materialize follow the order of the three
    // Flag entries in Args and of the signature.
    storage::merge::MergeRequest request;
    request.ours = std::move(ours);
    request.theirs = std::move(theirs);
    request.base = std::move(base);
    request.deep = deep;
    request.preflight = preflight;
    request.materialize = materialize;
    request.message = std::move(message);
    return MergeInput{std::move(at), std::move(request)};
  }
  static asio::awaitable<SdkResult<storage::merge::MergeReport>> run(const State& s, const MergeInput& in) {
    // The report is returned as a result, and merge_report_json serializes it.
    return storage::merge::merge_repo(s.storage, in.at.project, in.at.repo, in.request);
  }
  static SdkResult<std::string> write(storage::merge::MergeReport report) {
    return storage::merge::merge_report_json(report);
  }
};

// JSON null when the commit has no conflict record.
struct GitCommitConflicts : RepoItemMethod<"repo", "commit"> {
  static constexpr std::string_view name = "git_commit_conflicts";
  static constexpr std::string_view signature = "project_id, repo, commit";
  // No credential is fetched in this method. The commit goes to commit_conflicts, which returns an
  // optional record.
  static asio::awaitable<SdkResult<std::optional<storage::merge::MergeConflictRecord>>> run(const State& s,
                                                                                          const RepoItem& in) {
    return storage::merge::commit_conflicts(s.storage, in.at.project, in.at.repo, in.item);
  }
  // Passes the optional on, so an absent record reaches the JSON writer as an empty optional.
  static SdkResult<std::string> write(std::optional<storage::merge::MergeConflictRecord> record) {
    return storage::merge::commit_conflicts_json(record);
  }
};

// -- file system lifecycle -------------------------------------------------------------------

// One flag per call, made before the first attempt and shared by all of
// them (filesystem_lifecycle.hpp).
struct AdoptingCall {
  // The name passes through RepoMethod<"name">, so an error names it "name" even though the field
  // is called repo.
  RepoRef at;
  // Created as false in prepare. The flag is held through a shared pointer, so every copy of the
  // input reads and sets the same flag.
  storage::PossiblyApplied possibly_applied;
};

// Body is a free function taking the storage client, the project, the name and the shared flag.
// Create and delete differ only in which Body they pass.
template <auto Body>
struct AdoptingFsMethod : StorageMethod {
  static constexpr std::string_view signature = "project_id, name";
  using Args = std::tuple<Text, Text>;
  static SdkResult<AdoptingCall> prepare(std::string project, std::string name) {
    CVT_TRY_ASSIGN(RepoRef at, RepoMethod<"name">::prepare(std::move(project), std::move(name)));
    // A new flag is created for each call and starts as false.
    return AdoptingCall{std::move(at), std::make_shared<std::atomic<bool>>(false)};
  }
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const AdoptingCall& in) {
    return Body(s.storage, in.at.project, in.at.repo, in.possibly_applied);
  }
};

// Returns whatever create_filesystem_body produces, with no write step.
struct CreateFilesystem : AdoptingFsMethod<&storage::create_filesystem_body> {
  static constexpr std::string_view name = "create_filesystem";
  static constexpr std::string_view doc =
      "Create a filesystem (an artifact-storage repo of kind \"filesystem\").\n"
      "\n"
      "Returns JSON `{\"trace_id\", \"default_branch\"}` — the effective default\n"
      "branch differs from \"main\" only when a lost-response retry adopted a\n"
      "pre-existing filesystem.";
};

struct DeleteFilesystem : AdoptingFsMethod<&storage::delete_filesystem_body> {
  static constexpr std::string_view name = "delete_filesystem";
};

struct ForkFsInput {
  RepoItem fork;
  std::optional<std::string> snapshot;
};

// Checks the name and base as segments, reported as "name" and "base". snapshot is optional and is
// carried alongside them.
struct ForkFilesystem : StorageMethod {
  static constexpr std::string_view name = "fork_filesystem";
  static constexpr std::string_view signature = "project_id, name, base, snapshot=None";
  using Args = std::tuple<Text, Text, Text, OptText>;
  static SdkResult<ForkFsInput> prepare(std::string project, std::string name, std::string base,
                                        std::optional<std::string> snapshot) {
    CVT_TRY_ASSIGN(RepoItem fork, (RepoItemMethod<"name", "base">::prepare(std::move(project), std::move(name),
                                                                         std::move(base))));
    return ForkFsInput{std::move(fork), std::move(snapshot)};
  }
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const ForkFsInput& in) {
    // fork.at.repo is the new file system and fork.item is the base it copies.
    return storage::fork_filesystem_body(s.storage, in.fork.at.project, in.fork.at.repo, in.fork.item,
                                         in.snapshot);
  }
};

struct ListFilesystems : StorageMethod {
  static constexpr std::string_view name = "list_filesystems";
  static constexpr std::string_view signature = "project_id";
  static constexpr std::string_view doc = "List every filesystem in the project (all pages, cache-fenced).";
  using Args = std::tuple<Text>;
  // Reuses the list_git_repos check, so both listings apply the same project_id rule.
  static SdkResult<std::string> prepare(std::string project) { return ListGitRepos::prepare(std::move(project)); }
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const std::string& project) {
    return storage::list_filesystems_body(s.storage, project);
  }
};

struct FilesystemMeta : RepoMethod<"name"> {
  static constexpr std::string_view name = "filesystem_meta";
  static constexpr std::string_view signature = "project_id, name";
  static constexpr std::string_view doc =
      "Point-read one filesystem's identity (name, status, kind, default branch).";
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const RepoRef& in) {
    // The storage body's JSON text is returned to Python unchanged.
    return storage::filesystem_meta_body(s.storage, in.project, in.repo);
  }
};

// Only the main head has a status; the refspec is checked, then plays no
// further part.
struct FilesystemRefStatus : StorageMethod {
  static constexpr std::string_view name = "filesystem_ref_status";
  static constexpr std::string_view signature = "project_id, name, refspec";
  static constexpr std::string_view doc = "One ref's head + movement generation for a filesystem branch.";
  using Args = std::tuple<Text, Text, Text>;
  static SdkResult<RepoRef> prepare(std::string project, std::string name, std::string refspec) {
    // The name is checked before the refspec, so a bad name is reported even when the refspec is
    // also wrong.
    CVT_TRY_ASSIGN(RepoRef at, RepoMethod<"name">::prepare(std::move(project), std::move(name)));
    if (!storage::is_main_head_ref(refspec))
      return fail(SdkError::client("native filesystem status must target the main head"));
    return at;
  }
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const RepoRef& in) {
    // The refspec is not part of the prepared input, so run asks for the head status of the file
    // system alone.
    return s.storage.head_status(in.project, in.repo);
  }
};

// -- file system contents ---------------------------------------------------------------------

// (project_id, name) and two texts that the operation checks itself or
// passes on unchecked: a path and a version, a message and a request id.
struct FsTwoTexts {
  // The checked project and file-system name.
  RepoRef at;
  // The operation's own first text, given no segment check here.
  std::string first;
  // The operation's own second text, given no segment check here.
  std::string second;
};

struct FsTwoTextMethod : StorageMethod {
  using Args = std::tuple<Text, Text, Text, Text>;
  // Only the project and name are checked. first and second are moved through as given.
  static SdkResult<FsTwoTexts> prepare(std::string project, std::string name, std::string first,
                                       std::string second) {
    CVT_TRY_ASSIGN(RepoRef at, RepoMethod<"name">::prepare(std::move(project), std::move(name)));
    return FsTwoTexts{std::move(at), std::move(first), std::move(second)};
  }
};

struct ListFilesystemTree : FsTwoTextMethod {
  static constexpr std::string_view name = "list_filesystem_tree";
  static constexpr std::string_view signature = "project_id, name, dir_path, version";
  static constexpr std::string_view doc =
      "One directory's full listing at `version` (all pages), as\n"
      "`{\"entries\": [...]}`.";
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const FsTwoTexts& in) {
    // first is the directory path and second is the version, following the signature order.
    return s.storage.list_tree(in.at.project, in.at.repo, in.first, in.second);
  }
};

struct ReadFilesystemFile : FsTwoTextMethod {
  static constexpr std::string_view name = "read_filesystem_file";
  static constexpr std::string_view signature = "project_id, name, path, version";
  static constexpr std::string_view doc =
      "Raw file bytes at `version` (branch, ref, or commit).";
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const FsTwoTexts& in) {
    // first is the path and second the version. The extra std::nullopt is passed as is.
    return s.storage.read_file(in.at.project, in.at.repo, in.first, in.second, std::nullopt);
  }
  // Copies the text byte for byte into Bytes, so Python receives bytes rather than text.
  static SdkResult<Bytes> write(std::string content) { return Bytes(content.begin(), content.end()); }
};

// The file-system writes run once with the lock held: the publication is
// one durable commit job named by its idempotency key, and only the caller
// knows whether a resubmission is the same logical write.
struct FsPublicationMethod : StorageMethod {
  // Overrides the inherited gateway(5) setting with a single attempt.
  static constexpr RetrySettings retry = RetrySettings::once();
};

// Only the main head takes writes; the branch is checked, then plays no
// further part.
inline SdkResult<RepoRef> prepare_publication(std::string project, std::string name, const std::string& branch) {
  // The file-system name is checked before the branch, and both errors come before any request.
  CVT_TRY_ASSIGN(RepoRef at, RepoMethod<"name">::prepare(std::move(project), std::move(name)));
  if (!storage::is_main_head_ref(branch))
    return fail(SdkError::client("native filesystem writes must target the main head"));
  return at;
}

// Converts (from, to) tuples into path pairs in the same order. An empty input gives an empty
// result.
inline std::vector<storage::NativePathPair> path_pairs(std::vector<std::tuple<std::string, std::string>> pairs) {
  std::vector<storage::NativePathPair> out;
  out.reserve(pairs.size());
  // The strings are moved out of the tuples, which is why the vector is taken by value.
  for (auto& [from, to] : pairs) out.push_back({std::move(from), std::move(to)});
  return out;
}

struct FilesPublication {
  RepoRef at;
  // The paths and byte contents to write, in the order the caller gave them.
  std::vector<storage::NativeWrite> files;
  // Paths to delete, kept as given with no segment check.
  std::vector<std::string> deletes;
  std::vector<storage::NativePathPair> moves;
  std::vector<storage::NativePathPair> copies;
  std::string message;
  // Empty when the caller gives no key. It is passed on as given and is not created here.
  std::optional<std::string> idempotency_key;
};

struct PushFilesystemFiles : FsPublicationMethod {
  static constexpr std::string_view name = "push_filesystem_files";
  static constexpr std::string_view signature =
      "project_id, name, files, deletes, moves, copies, message, branch, idempotency_key=None";
  static constexpr std::string_view doc =
      "Write `files` and delete `deletes` in one atomic commit on `branch`.\n"
      "\n"
      "`idempotency_key` must be stable for one logical write: it is what\n"
      "makes a retried submit reattach to the same durable commit job.";
  using Args = std::tuple<Text, Text, TupleSeq<Text, ByteText>, TextSeq, TupleSeq<Text, Text>,
                          TupleSeq<Text, Text>, Text, Text, OptText>;
  static SdkResult<FilesPublication> prepare(std::string project, std::string name,
                                             std::vector<std::tuple<std::string, std::string>> files,
                                             std::vector<std::string> deletes,
                                             std::vector<std::tuple<std::string, std::string>> moves,
                                             std::vector<std::tuple<std::string, std::string>> copies,
                                             std::string message, std::string branch,
                                             std::optional<std::string> idempotency_key) {
    // The branch is used only in this check. It is not stored in the publication.
    CVT_TRY_ASSIGN(RepoRef at, prepare_publication(std::move(project), std::move(name), branch));
    std::vector<storage::NativeWrite> writes;
    writes.reserve(files.size());
    // Each content string is moved into SharedBytes::of, and its path is moved alongside it.
    for (auto& [path, content] : files) writes.push_back({std::move(path), SharedBytes::of(std::move(content))});
    return FilesPublication{std::move(at),
                            std::move(writes),
                            std::move(deletes),
                            path_pairs(std::move(moves)),
                            path_pairs(std::move(copies)),
                            std::move(message),
                            std::move(idempotency_key)};
  }
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const FilesPublication& in) {
    // The branch is absent from this call, because prepare_publication only let main-head branches
    // through.
    return storage::push_filesystem_files_body(s.storage, in.at.project, in.at.repo, in.files, in.deletes,
                                               in.moves, in.copies, in.message, in.idempotency_key);
  }
};

struct PathsPublication {
  RepoRef at;
  // Each entry pairs a path in the file system with a second text, passed through unchanged as a
  // local path.
  std::vector<storage::NativeFileWrite> files;
  std::string message;
  std::optional<std::string> idempotency_key;
};

struct PushFilesystemPaths : FsPublicationMethod {
  static constexpr std::string_view name = "push_filesystem_paths";
  static constexpr std::string_view signature = "project_id, name, files, message, branch, idempotency_key=None";
  using Args = std::tuple<Text, Text, TupleSeq<Text, Text>, Text, Text, OptText>;
  static SdkResult<PathsPublication> prepare(std::string project, std::string name,
                                             std::vector<std::tuple<std::string, std::string>> files,
                                             std::string message, std::string branch,
                                             std::optional<std::string> idempotency_key) {
    CVT_TRY_ASSIGN(RepoRef at, prepare_publication(std::move(project), std::move(name), branch));
    std::vector<storage::NativeFileWrite> writes;
    writes.reserve(files.size());
    // Both texts are moved as is, with no checks in this method.
    for (auto& [path, local] : files) writes.push_back({std::move(path), std::move(local)});
    return PathsPublication{std::move(at), std::move(writes), std::move(message), std::move(idempotency_key)};
  }
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const PathsPublication& in) {
    // The branch is again left out, since only the main head passed prepare.
    return storage::push_filesystem_paths_body(s.storage, in.at.project, in.at.repo, in.files, in.message,
                                               in.idempotency_key);
  }
};

// -- snapshots ----------------------------------------------------------------------------------

// A retry sends the same request id: the service keeps one snapshot for it.
struct RetainFilesystemSnapshot : FsTwoTextMethod {
  static constexpr std::string_view name = "retain_filesystem_snapshot";
  static constexpr std::string_view signature = "project_id, name, message, request_id";
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const FsTwoTexts& in) {
    // first is the message and second is the request id, following the signature order.
    return s.storage.retain_snapshot(in.at.project, in.at.repo, in.first, in.second);
  }
};

struct ListFilesystemSnapshots : RepoMethod<"name"> {
  static constexpr std::string_view name = "list_filesystem_snapshots";
  static constexpr std::string_view signature = "project_id, name";
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const RepoRef& in) {
    // The storage client's listing text is returned unchanged.
    return s.storage.list_snapshots(in.project, in.repo);
  }
};

struct DeleteFilesystemSnapshot : RepoItemMethod<"name", "snapshot"> {
  static constexpr std::string_view name = "delete_filesystem_snapshot";
  static constexpr std::string_view signature = "project_id, name, snapshot";
  static asio::awaitable<SdkResult<std::string>> run(const State& s, const RepoItem& in) {
    // The snapshot is a checked segment, so an empty snapshot id or ".." is refused before this
    // call.
    return s.storage.delete_snapshot(in.at.project, in.at.repo, in.item);
  }
};

}  // namespace corvinthal::py::storage_methods
