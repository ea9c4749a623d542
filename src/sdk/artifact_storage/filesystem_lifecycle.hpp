#pragma once
// Native file systems as repositories of kind "filesystem": create, delete,
// fork, read one's identity, list them. Each function is one attempt of a
// caller's retry loop and returns the text handed to Python.
//
// Create and delete may be retried after an answer that was lost: the
// service may have applied the first attempt. The caller keeps one
// `possibly_applied` flag for all attempts of one call; an attempt whose
// failure leaves that open sets it, and a later attempt then takes a 409
// (create) or 404 (delete) as its own earlier success instead of a refusal.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sdk/artifact_storage/storage_client.hpp"

namespace corvinthal::artifact_storage {

using PossiblyApplied = std::shared_ptr<std::atomic<bool>>;

// A failure after which the request may have been applied: a time-out of
// the transport, or a 5xx. A refused connection, a 4xx and every local
// failure left the service untouched.
bool is_ambiguous_failure(const SdkError& e);

// {"default_branch":"main","trace_id":...}; after a lost answer, an existing
// file system of that name is adopted with its own default branch and an
// empty trace id, and any other kind of repository is refused.
asio::awaitable<SdkResult<std::string>> create_filesystem_body(const ArtifactStorageClient& client,
                                                               std::string project, std::string name,
                                                               PossiblyApplied possibly_applied);
// The trace id of the deletion, or "" when a lost answer already deleted it.
// No kind check: a git repository of that name is deleted too.
asio::awaitable<SdkResult<std::string>> delete_filesystem_body(const ArtifactStorageClient& client,
                                                               std::string project, std::string name,
                                                               PossiblyApplied possibly_applied);
// {"default_branch":"main","trace_id":...} of POST "fork/{base}", from a
// snapshot (64 hexadecimal digits) when one is named.
asio::awaitable<SdkResult<std::string>> fork_filesystem_body(const ArtifactStorageClient& client,
                                                             std::string project, std::string name,
                                                             std::string base,
                                                             std::optional<std::string> snapshot);
// {"name","full_name","default_branch","status","kind"}
asio::awaitable<SdkResult<std::string>> filesystem_meta_body(const ArtifactStorageClient& client,
                                                             std::string project, std::string name);
// {"project","repos":[...],"next_after":null}, every page.
asio::awaitable<SdkResult<std::string>> list_filesystems_body(const ArtifactStorageClient& client,
                                                              std::string project);

}  // namespace corvinthal::artifact_storage
