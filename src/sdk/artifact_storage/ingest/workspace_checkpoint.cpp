/*
 * Validates the workspace options of a push, builds the checkpoint request from them, and sends it
 * as one JSON PUT to workspaces/{id}/checkpoint under the ingest retries. The request and response
 * types describe their JSON through json_record tables, each built once in a function-local static
 * and primed early through a registered primer. checkpoint_request copies the options without
 * checking them, so check_workspace_options is what rejects bad ones. send_workspace_checkpoint
 * encodes the request once and hands the same bytes to every attempt of put_workspace_checkpoint.
 */
#include "sdk/artifact_storage/ingest/workspace_checkpoint.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "sdk/artifact_storage/ingest/hash_hex.hpp"
#include "sdk/artifact_storage/json_body.hpp"
#include "sdk/core/json/text.hpp"

namespace corvinthal::artifact_storage::ingest {

SdkResult<void> check_workspace_options(const PushOptions& options) {
  // The exclusivity check comes first, so a push with both options fails here even when the
  // checkpoint itself is valid; without a checkpoint, nothing else is checked.
  if (options.workspace_snapshot && options.workspace_checkpoint)
    return fail(SdkError::client("workspace_snapshot and workspace_checkpoint are mutually exclusive"));
  if (!options.workspace_checkpoint) return {};
  const WorkspaceCheckpointOptions& c = *options.workspace_checkpoint;
  // The workspace id must be lowercase hex (true), while the base below accepts either case
  // (false); the message quotes the id through json::debug_quote.
  if (!is_hex40(c.workspace_id, true))
    return fail(SdkError::client(fmt::format("workspace checkpoint id must be a 40-character lowercase hex id, got {}",
                                             json::debug_quote(c.workspace_id))));
  if (c.generation == 0)
    return fail(SdkError::client("workspace checkpoint generation must be greater than zero"));
  // The idempotency id is measured in bytes: an empty id fails, and so does one of 129 bytes or
  // more.
  if (c.checkpoint_id.empty() || c.checkpoint_id.size() > 128)
    return fail(SdkError::client("workspace checkpoint idempotency id must contain 1..128 bytes"));
  // A checkpoint needs a base, so an absent base fails the same way as a malformed one.
  if (!options.base || !is_hex40(*options.base, false))
    return fail(SdkError::client("workspace checkpoint requires a 40-hex base commit"));
  return {};
}

const json::RecordInfo& WorkspaceCheckpointRequest::json_record() {
  using R = WorkspaceCheckpointRequest;
  // Built once per process in the function-local static. Fields marked skip_if_none are left out
  // when empty; the others are always written, so a request always carries format_ver, generation,
  // checkpoint_id, base, session_id and files.
  static const json::RecordInfo& info = json::record<R>("struct WorkspaceCheckpointRequest")
                                           .field<&R::format_ver>("format_ver")
                                           .field<&R::generation>("generation")
                                           .field<&R::checkpoint_id>("checkpoint_id")
                                           .field<&R::base>("base")
                                           .field<&R::base_ref>("base_ref").skip_if_none()
                                           .field<&R::publish_target>("publish_target").skip_if_none()
                                           .field<&R::mount_id>("mount_id").skip_if_none()
                                           .field<&R::mounted_on>("mounted_on").skip_if_none()
                                           .field<&R::session_id>("session_id")
                                           .field<&R::files>("files")
                                           .build();
  return info;
}

const json::RecordInfo& WorkspaceCheckpointResponse::json_record() {
  using R = WorkspaceCheckpointResponse;
  static const json::RecordInfo& info = json::record<R>("struct WorkspaceCheckpointResponse")
                                           .field<&R::format_ver>("format_ver")
                                           .field<&R::workspace_id>("workspace_id")
                                           .field<&R::ref_name>("ref_name")
                                           .field<&R::generation>("generation")
                                           .field<&R::checkpoint_id>("checkpoint_id")
                                           .field<&R::base>("base")
                                           .field<&R::snapshot_tip>("snapshot_tip")
                                           .field<&R::tree>("tree")
                                           .field<&R::created_at_ms>("created_at_ms")
                                           .field<&R::updated_at_ms>("updated_at_ms")
                                           .field<&R::materialized_generation>("materialized_generation")
                                           .build();
  return info;
}

WorkspaceCheckpointRequest checkpoint_request(const WorkspaceCheckpointOptions& options, std::string base,
                                              std::string session_id, std::vector<CommitFileEntry> files) {
  // format_ver keeps its default of 1, and the optional fields are copied as given, so an unset
  // one is left out of the JSON.
  WorkspaceCheckpointRequest r;
  r.generation = options.generation;
  r.checkpoint_id = options.checkpoint_id;
  r.base = std::move(base);
  r.base_ref = options.base_ref;
  r.publish_target = options.publish_target;
  r.mount_id = options.mount_id;
  r.mounted_on = options.mounted_on;
  r.session_id = std::move(session_id);
  r.files = std::move(files);
  return r;
}

SdkResult<std::string> checkpoint_suffix(std::string_view workspace_id) {
  // The workspace id goes through url::path_segment before it is placed in the path; its error,
  // labelled "workspace id", is returned as it is.
  CVT_TRY_ASSIGN(std::string id, url::path_segment("workspace id", workspace_id));
  return fmt::format("workspaces/{}/checkpoint", id);
}

asio::awaitable<SdkResult<WorkspaceCheckpointResponse>> put_workspace_checkpoint(
    const IngestSession& session, const std::string& suffix, std::shared_ptr<const std::string> body) {
  CVT_CO_TRY_ASSIGN(PreparedRequest prepared, session.request(Method::Put, suffix));
  // Content-Type is set explicitly and the body is shared into the request; kCheckpointTimeout
  // bounds each attempt at 60 s.
  prepared.builder.header("Content-Type", "application/json").shared_body(std::move(body)).timeout(kCheckpointTimeout);
  CVT_CO_TRY_ASSIGN(Response response, co_await session.client.send_once(std::move(prepared.builder)));
  co_return co_await decode_json_body<WorkspaceCheckpointResponse>(std::move(response));
}

asio::awaitable<SdkResult<WorkspaceCheckpointResponse>> send_workspace_checkpoint(
    const IngestSession& session, const WorkspaceCheckpointRequest& request, std::string_view workspace_id) {
  CVT_CO_TRY_ASSIGN(std::string suffix, checkpoint_suffix(workspace_id));
  // Encoded once, so every retry sends the same bytes through the shared_ptr, and the checkpoint
  // id is identical across attempts.
  auto body = std::make_shared<const std::string>(json::encode(request));
  // The lambda captures by reference, which holds because the retries are awaited here while
  // suffix and body are still alive.
  co_return co_await with_ingest_retries(session.waits,
                                         [&]() { return put_workspace_checkpoint(session, suffix, body); });
}

// Built while the module loads (json::prime_records): a thread building a
// table at the moment the process forks would leave it half-built, and
// its guard taken for ever, in the child.
[[maybe_unused]] const bool kRecordsPrimed = json::register_primer([] {
  (void)WorkspaceCheckpointRequest::json_record();
  (void)WorkspaceCheckpointResponse::json_record();
});

}  // namespace corvinthal::artifact_storage::ingest
