// The operations of SandboxClient on snapshots, pools, archived sandboxes
// and logs.

#include <fmt/format.h>

#include "sdk/sandboxes/sandbox_client.hpp"

namespace corvinthal::sandboxes {

// -- snapshots ----------------------------------------------------------------------

asio::awaitable<SdkResult<Traced<CreateSnapshotResponse>>> SandboxClient::create_snapshot(
    std::string sandbox_id, std::optional<SnapshotType> snapshot_type) const {
  // item_path checks the id before anything is sent, so a bad id fails without a request. The
  // result is "/sandboxes/{id}/snapshot", prefixed with the namespace only when the API host is
  // local.
  CVT_CO_TRY_ASSIGN(std::string path,
                    item_path("sandboxes", "sandbox_id", sandbox_id, "/snapshot"));
  auto builder = management_client_.request(Method::Post, path);
  // With no type given, the POST carries an explicit empty body instead of a JSON one.
  if (snapshot_type)
    builder.json_body(write_create_snapshot_body(*snapshot_type));
  else
    builder.empty_body();
  co_return co_await management_client_.call<CreateSnapshotResponse>(std::move(builder));
}

asio::awaitable<SdkResult<Traced<SnapshotInfo>>> SandboxClient::get_snapshot(
    std::string snapshot_id) const {
  CVT_CO_TRY_ASSIGN(std::string path, item_path("snapshots", "snapshot_id", snapshot_id));
  co_return co_await management_client_.call<SnapshotInfo>(
      management_client_.request(Method::Get, path));
}

// There is no id to check here; only the namespace can fail, and only on a local host.
asio::awaitable<SdkResult<Traced<ListSnapshotsResponse>>> SandboxClient::list_snapshots() const {
  CVT_CO_TRY_ASSIGN(std::string path, namespaced_path("snapshots"));
  co_return co_await management_client_.call<ListSnapshotsResponse>(
      management_client_.request(Method::Get, path));
}

asio::awaitable<SdkResult<std::string>> SandboxClient::delete_snapshot(
    std::string snapshot_id) const {
  CVT_CO_TRY_ASSIGN(std::string path, item_path("snapshots", "snapshot_id", snapshot_id));
  // call_traced yields a plain string result; no record is decoded from the delete answer.
  co_return co_await management_client_.call_traced(
      management_client_.request(Method::Delete, path));
}

// -- pools ----------------------------------------------------------------------------

asio::awaitable<SdkResult<Traced<ListSandboxPoolsResponse>>> SandboxClient::list_pools() const {
  CVT_CO_TRY_ASSIGN(std::string path, namespaced_path("sandbox-pools"));
  co_return co_await management_client_.call<ListSandboxPoolsResponse>(
      management_client_.request(Method::Get, path));
}

asio::awaitable<SdkResult<Traced<CreateSandboxPoolResponse>>> SandboxClient::create_pool(
    Wire request) const {
  CVT_CO_TRY_ASSIGN(std::string path, namespaced_path("sandbox-pools"));
  // A creation has no "keep the current policy": null means none.
  if (request.network.is_null()) request.network = {};
  // The body is written after a null network has been reset, so a creation never sends network as
  // null.
  auto builder = management_client_.request(Method::Post, path);
  builder.json_body(write_pool_body(request));
  co_return co_await management_client_.call<CreateSandboxPoolResponse>(std::move(builder));
}

asio::awaitable<SdkResult<Traced<SandboxPoolInfo>>> SandboxClient::get_pool(
    std::string pool_id) const {
  CVT_CO_TRY_ASSIGN(std::string path, item_path("sandbox-pools", "pool_id", pool_id));
  co_return co_await management_client_.call<SandboxPoolInfo>(
      management_client_.request(Method::Get, path));
}

asio::awaitable<SdkResult<Traced<SandboxPoolInfo>>> SandboxClient::update_pool(std::string pool_id,
                                                                               Wire request) const {
  // Both the GET and the PUT use the same checked path.
  CVT_CO_TRY_ASSIGN(std::string path, item_path("sandbox-pools", "pool_id", pool_id));
  // The service replaces the whole pool: an update that does not mention the
  // network must send the current policy back, or it would clear it.
  if (request.network.absent()) {
    // Reading the current pool costs an extra GET before the PUT. If that GET fails, its error is
    // returned and no update is sent.
    CVT_CO_TRY_ASSIGN(auto current, co_await get_pool(pool_id));
    // Only a present policy is copied back. A pool that has none leaves network absent in the
    // body.
    if (current.value.network_policy)
      request.network = json::Tristate<NetworkConfig>::of(std::move(*current.value.network_policy));
  }
  auto builder = management_client_.request(Method::Put, path);
  builder.json_body(write_pool_body(request));
  // The answer to the PUT is decoded as the updated SandboxPoolInfo.
  co_return co_await management_client_.call<SandboxPoolInfo>(std::move(builder));
}

asio::awaitable<SdkResult<std::string>> SandboxClient::delete_pool(std::string pool_id) const {
  CVT_CO_TRY_ASSIGN(std::string path, item_path("sandbox-pools", "pool_id", pool_id));
  co_return co_await management_client_.call_traced(
      management_client_.request(Method::Delete, path));
}

// -- archived sandboxes ---------------------------------------------------------------------

asio::awaitable<SdkResult<Traced<ArchivedSandboxInfo>>> SandboxClient::get_archived_sandbox(
    std::string sandbox_id) const {
  // Archived sandboxes live in their own collection, "archived-sandboxes", keyed by sandbox_id.
  CVT_CO_TRY_ASSIGN(std::string path, item_path("archived-sandboxes", "sandbox_id", sandbox_id));
  co_return co_await management_client_.call<ArchivedSandboxInfo>(
      management_client_.request(Method::Get, path));
}

asio::awaitable<SdkResult<Traced<ListArchivedSandboxesResponse>>>
SandboxClient::list_archived_sandboxes(ListArchivedSandboxesQuery query) const {
  CVT_CO_TRY_ASSIGN(std::string path, namespaced_path("archived-sandboxes"));
  auto builder = management_client_.request(Method::Get, path);
  // archived_query_pairs turns the query struct into the request's query parameters.
  builder.query(archived_query_pairs(query));
  co_return co_await management_client_.call<ListArchivedSandboxesResponse>(std::move(builder));
}

// -- logs ---------------------------------------------------------------------------------------

asio::awaitable<SdkResult<Traced<SandboxLogsResponse>>> SandboxClient::get_logs(
    GetSandboxLogsRequest request) const {
  // The id is checked here because always_namespaced_path checks only the namespace and would
  // embed the relative text as given.
  CVT_CO_TRY_ASSIGN(std::string id, path_value("sandbox_id", request.sandbox_id));
  // Logs always take the "/v1/namespaces/{ns}/" prefix, even for a non-local host.
  CVT_CO_TRY_ASSIGN(std::string path, always_namespaced_path(fmt::format("sandboxes/{}/logs", id)));
  // Logs go to platform_client_, which uses the API URL itself, not the derived proxy URL that the
  // other operations use.
  auto builder = platform_client_.request(Method::Get, path);
  builder.query(logs_query_pairs(request));
  co_return co_await platform_client_.call<SandboxLogsResponse>(std::move(builder));
}

asio::awaitable<SdkResult<Traced<SandboxProcessLogFiltersResponse>>>
SandboxClient::list_log_processes(std::string sandbox_id) const {
  // The same rules as get_logs apply: the id is checked first, and the path is always namespaced
  // on the platform client.
  CVT_CO_TRY_ASSIGN(std::string id, path_value("sandbox_id", sandbox_id));
  CVT_CO_TRY_ASSIGN(std::string path,
                    always_namespaced_path(fmt::format("sandboxes/{}/processes", id)));
  co_return co_await platform_client_.call<SandboxProcessLogFiltersResponse>(
      platform_client_.request(Method::Get, path));
}

}  // namespace corvinthal::sandboxes
