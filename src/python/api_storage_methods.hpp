#pragma once
// The artifact storage methods of CloudApiClient (file systems and git
// repositories), one definition each, with their names, text signatures and
// docs. They are entered in the class's table by cloud_api_client.cpp;
// until their operations are built here, each raises NotImplementedError
// naming itself.

#include <string_view>

#include "python/binding/methods.hpp"
#include "python/cloud_api_client.hpp"

namespace corvinthal::py::storage_methods {

struct ArtifactStorageProjectId : UnbuiltApiMethod<ArtifactStorageProjectId> {
  static constexpr std::string_view name = "artifact_storage_project_id";
  static constexpr std::string_view signature = "";
  static constexpr std::string_view doc =
      "Return the project selected by ingress for Artifact Storage operations.\n"
      "\n"
      "This uses the ordinary short-lived Artifact Storage credential mint. It does not\n"
      "introspect the API key, and the resulting credential remains cached for subsequent\n"
      "repository/filesystem requests.";
};
struct GitRepoUrl : UnbuiltApiMethod<GitRepoUrl> {
  static constexpr std::string_view name = "git_repo_url";
  static constexpr std::string_view signature = "project_id, repo";
};
struct CreateGitRepo : UnbuiltApiMethod<CreateGitRepo> {
  static constexpr std::string_view name = "create_git_repo";
  static constexpr std::string_view signature = "project_id, repo, default_branch=None";
};
struct ListGitRepos : UnbuiltApiMethod<ListGitRepos> {
  static constexpr std::string_view name = "list_git_repos";
  static constexpr std::string_view signature = "project_id";
};
struct DeleteGitRepo : UnbuiltApiMethod<DeleteGitRepo> {
  static constexpr std::string_view name = "delete_git_repo";
  static constexpr std::string_view signature = "project_id, repo";
};
struct ForkGitRepo : UnbuiltApiMethod<ForkGitRepo> {
  static constexpr std::string_view name = "fork_git_repo";
  static constexpr std::string_view signature = "project_id, repo, base_repo";
};
struct ArchiveGitRepo : UnbuiltApiMethod<ArchiveGitRepo> {
  static constexpr std::string_view name = "archive_git_repo";
  static constexpr std::string_view signature = "project_id, repo";
};
struct RestoreGitRepo : UnbuiltApiMethod<RestoreGitRepo> {
  static constexpr std::string_view name = "restore_git_repo";
  static constexpr std::string_view signature = "project_id, repo";
};
struct GitRepoInfo : UnbuiltApiMethod<GitRepoInfo> {
  static constexpr std::string_view name = "git_repo_info";
  static constexpr std::string_view signature = "project_id, repo";
};
struct ListGitBranches : UnbuiltApiMethod<ListGitBranches> {
  static constexpr std::string_view name = "list_git_branches";
  static constexpr std::string_view signature = "project_id, repo";
};
struct ListGitRefs : UnbuiltApiMethod<ListGitRefs> {
  static constexpr std::string_view name = "list_git_refs";
  static constexpr std::string_view signature = "project_id, repo";
};
struct DeleteGitBranch : UnbuiltApiMethod<DeleteGitBranch> {
  static constexpr std::string_view name = "delete_git_branch";
  static constexpr std::string_view signature = "project_id, repo, branch";
};
struct ListGitOperations : UnbuiltApiMethod<ListGitOperations> {
  static constexpr std::string_view name = "list_git_operations";
  static constexpr std::string_view signature = "project_id, repo";
};
struct GitCredential : UnbuiltApiMethod<GitCredential> {
  static constexpr std::string_view name = "git_credential";
  static constexpr std::string_view signature = "project_id, repo=None";
};
struct GitCommitStatus : UnbuiltApiMethod<GitCommitStatus> {
  static constexpr std::string_view name = "git_commit_status";
  static constexpr std::string_view signature = "project_id, repo, job_id";
};
struct PushGitWorktree : UnbuiltApiMethod<PushGitWorktree> {
  static constexpr std::string_view name = "push_git_worktree";
  static constexpr std::string_view signature = "project_id, repo, root, branch, message, expect_oid";
};
struct CreateFilesystem : UnbuiltApiMethod<CreateFilesystem> {
  static constexpr std::string_view name = "create_filesystem";
  static constexpr std::string_view signature = "project_id, name";
  static constexpr std::string_view doc =
      "Create a filesystem (an artifact-storage repo of kind \"filesystem\").\n"
      "\n"
      "Returns JSON `{\"trace_id\", \"default_branch\"}` — the effective default\n"
      "branch differs from \"main\" only when a lost-response retry adopted a\n"
      "pre-existing filesystem.";
};
struct ForkFilesystem : UnbuiltApiMethod<ForkFilesystem> {
  static constexpr std::string_view name = "fork_filesystem";
  static constexpr std::string_view signature = "project_id, name, base, snapshot=None";
};
struct ListFilesystems : UnbuiltApiMethod<ListFilesystems> {
  static constexpr std::string_view name = "list_filesystems";
  static constexpr std::string_view signature = "project_id";
  static constexpr std::string_view doc =
      "List every filesystem in the project (all pages, cache-fenced).";
};
struct FilesystemMeta : UnbuiltApiMethod<FilesystemMeta> {
  static constexpr std::string_view name = "filesystem_meta";
  static constexpr std::string_view signature = "project_id, name";
  static constexpr std::string_view doc =
      "Point-read one filesystem's identity (name, status, kind, default branch).";
};
struct DeleteFilesystem : UnbuiltApiMethod<DeleteFilesystem> {
  static constexpr std::string_view name = "delete_filesystem";
  static constexpr std::string_view signature = "project_id, name";
};
struct FilesystemRefStatus : UnbuiltApiMethod<FilesystemRefStatus> {
  static constexpr std::string_view name = "filesystem_ref_status";
  static constexpr std::string_view signature = "project_id, name, refspec";
  static constexpr std::string_view doc =
      "One ref's head + movement generation for a filesystem branch.";
};
struct RetainFilesystemSnapshot : UnbuiltApiMethod<RetainFilesystemSnapshot> {
  static constexpr std::string_view name = "retain_filesystem_snapshot";
  static constexpr std::string_view signature = "project_id, name, message, request_id";
};
struct ListFilesystemSnapshots : UnbuiltApiMethod<ListFilesystemSnapshots> {
  static constexpr std::string_view name = "list_filesystem_snapshots";
  static constexpr std::string_view signature = "project_id, name";
};
struct DeleteFilesystemSnapshot : UnbuiltApiMethod<DeleteFilesystemSnapshot> {
  static constexpr std::string_view name = "delete_filesystem_snapshot";
  static constexpr std::string_view signature = "project_id, name, snapshot";
};
struct ReadFilesystemFile : UnbuiltApiMethod<ReadFilesystemFile> {
  static constexpr std::string_view name = "read_filesystem_file";
  static constexpr std::string_view signature = "project_id, name, path, version";
  static constexpr std::string_view doc =
      "Raw file bytes at `version` (branch, ref, or commit).";
};
struct ListFilesystemTree : UnbuiltApiMethod<ListFilesystemTree> {
  static constexpr std::string_view name = "list_filesystem_tree";
  static constexpr std::string_view signature = "project_id, name, dir_path, version";
  static constexpr std::string_view doc =
      "One directory's full listing at `version` (all pages), as\n"
      "`{\"entries\": [...]}`.";
};
struct PushFilesystemFiles : UnbuiltApiMethod<PushFilesystemFiles> {
  static constexpr std::string_view name = "push_filesystem_files";
  static constexpr std::string_view signature = "project_id, name, files, deletes, moves, copies, message, branch, idempotency_key=None";
  static constexpr std::string_view doc =
      "Write `files` and delete `deletes` in one atomic commit on `branch`.\n"
      "\n"
      "`idempotency_key` must be stable for one logical write: it is what\n"
      "makes a retried submit reattach to the same durable commit job.";
};
struct PushFilesystemPaths : UnbuiltApiMethod<PushFilesystemPaths> {
  static constexpr std::string_view name = "push_filesystem_paths";
  static constexpr std::string_view signature = "project_id, name, files, message, branch, idempotency_key=None";
};
struct MergeGitRepo : UnbuiltApiMethod<MergeGitRepo> {
  static constexpr std::string_view name = "merge_git_repo";
  static constexpr std::string_view signature = "project_id, repo, ours, theirs, preflight=False, deep=False, materialize=False, message=None, base=None";
};
struct GitCommitConflicts : UnbuiltApiMethod<GitCommitConflicts> {
  static constexpr std::string_view name = "git_commit_conflicts";
  static constexpr std::string_view signature = "project_id, repo, commit";
};

}  // namespace corvinthal::py::storage_methods
