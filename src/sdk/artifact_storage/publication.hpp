#pragma once
// A native publication: one set of changes (files written from memory or
// from local files, deletions, moves, copies) applied at once to the main
// head of a file system, and the two bodies behind the Python methods that
// publish. ArtifactStorageClient::publish_filesystem_changes does the work.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/artifact_storage/credentials.hpp"
#include "sdk/artifact_storage/publication_prep.hpp"
#include "sdk/artifact_storage/storage_client.hpp"
#include "sdk/core/error.hpp"
#include "sdk/core/http/request.hpp"
#include "sdk/core/json/record.hpp"

namespace corvinthal::artifact_storage {

// Changes of a publication that writes nothing, sent in one low-latency
// request.
inline constexpr std::size_t kMaxMetadataMutations = 128;

struct NativePublication {
  std::string project;
  std::string repo;
  GitCredential credential;  // the repository credential
  NativePublicationSources sources;
  std::string message;
  // The idempotency key: the same in every attempt of the final request.
  std::string operation_id;
};

// The answer of "fs/mutations" and "fs/publish".
struct NativeDirectPublishResponse {
  std::string version_id;
  std::optional<std::string> previous_version_id;

  static const json::RecordInfo& json_record();
};

// Body of POST "fs/mutations": deletions, moves and copies only.
struct NativeMutationRequest {
  std::string operation_id;
  std::string message;
  std::vector<PreparedNativeChange> mutations;

  static const json::RecordInfo& json_record();
};

// Body of POST "fs/publish".
struct NativeDirectPublishRequest {
  std::string operation_id;
  std::string message;
  std::optional<std::string> expected_version_id;  // the head read first; null without one
  std::string lease_id;
  std::vector<NativeDirectBlob> uploads;
  std::vector<PreparedNativeChange> mutations;
  bool retain_as_snapshot = false;

  static const json::RecordInfo& json_record();
};

void write_mutation_request(RequestBuilder& builder, const NativeMutationRequest& request);

// {"previous_version_id": id or null, "version_id": id}
std::string write_push_result(const NativeDirectPublishResponse& response);

// The idempotency key, or "sdk-" and a fresh version-4 UUID when none is
// given. SdkError::Client when the system's entropy source fails.
SdkResult<std::string> publication_operation_id(std::optional<std::string> idempotency_key);

// The bodies of push_filesystem_files and push_filesystem_paths: the
// repository credential, one publication (no retry of the whole), and its
// answer as {"previous_version_id","version_id"}.
asio::awaitable<SdkResult<std::string>> push_filesystem_files_body(
    ArtifactStorageClient client, std::string project, std::string repo, std::vector<NativeWrite> files,
    std::vector<std::string> deletes, std::vector<NativePathPair> moves, std::vector<NativePathPair> copies,
    std::string message, std::optional<std::string> idempotency_key);
asio::awaitable<SdkResult<std::string>> push_filesystem_paths_body(
    ArtifactStorageClient client, std::string project, std::string repo, std::vector<NativeFileWrite> files,
    std::string message, std::optional<std::string> idempotency_key);

}  // namespace corvinthal::artifact_storage
