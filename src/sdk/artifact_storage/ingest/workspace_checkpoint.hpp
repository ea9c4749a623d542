#pragma once
// Pushes that end in a workspace instead of a branch: the checks on the two
// workspace options, and the checkpoint request that replaces the commit.
// (A workspace snapshot is a commit request on another path:
// commit_request.hpp.)

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sdk/artifact_storage/ingest/commit_request.hpp"
#include "sdk/artifact_storage/ingest/ingest_session.hpp"
#include "sdk/artifact_storage/ingest/push_options.hpp"
#include "sdk/core/json/json.hpp"

namespace corvinthal::artifact_storage::ingest {

// The workspace options of a push, checked before anything is sent: the two
// options exclusive, then the checkpoint's workspace id (40 lowercase hex),
// generation (above 0), checkpoint id (1 to 128 bytes) and the push's base
// (40 hex digits of either case). SdkError::Client with the first failure.
SdkResult<void> check_workspace_options(const PushOptions& options);

struct WorkspaceCheckpointRequest {
  std::uint16_t format_ver = 1;
  std::uint64_t generation = 0;
  std::string checkpoint_id;
  std::string base;
  std::optional<std::string> base_ref;
  std::optional<std::string> publish_target;
  std::optional<std::string> mount_id;
  std::optional<std::string> mounted_on;
  std::string session_id;
  std::vector<CommitFileEntry> files;
  static const json::RecordInfo& json_record();
};

struct WorkspaceCheckpointResponse {
  std::uint16_t format_ver = 0;
  std::string workspace_id;
  std::string ref_name;
  std::uint64_t generation = 0;
  std::string checkpoint_id;
  std::string base;
  std::string snapshot_tip;
  std::string tree;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::uint64_t> materialized_generation;  // written as null when absent
  static const json::RecordInfo& json_record();
};

// The request of a checked push: its options, base and session, and the
// files of the commit it replaces.
WorkspaceCheckpointRequest checkpoint_request(const WorkspaceCheckpointOptions& options, std::string base,
                                              std::string session_id, std::vector<CommitFileEntry> files);

// "workspaces/{id}/checkpoint", the id as one path segment.
SdkResult<std::string> checkpoint_suffix(std::string_view workspace_id);

inline constexpr std::chrono::seconds kCheckpointTimeout{60};

// One attempt: PUT of the body (compact JSON) with a 60 s limit; the answer
// as a WorkspaceCheckpointResponse, the status error of any other status,
// "bad response body: {}" for a 2xx that does not decode.
asio::awaitable<SdkResult<WorkspaceCheckpointResponse>> put_workspace_checkpoint(
    const IngestSession& session, const std::string& suffix, std::shared_ptr<const std::string> body);

// The request under the ingest retries: every attempt sends the same body,
// so the same checkpoint id keeps a repeated attempt from checkpointing twice.
asio::awaitable<SdkResult<WorkspaceCheckpointResponse>> send_workspace_checkpoint(
    const IngestSession& session, const WorkspaceCheckpointRequest& request, std::string_view workspace_id);

}  // namespace corvinthal::artifact_storage::ingest
