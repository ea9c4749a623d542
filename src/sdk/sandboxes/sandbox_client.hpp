#pragma once
// The client of the sandbox management service: sandboxes, copies and
// claims, file-system mounts, snapshots, pools, archived sandboxes and logs.
//
// A small immutable value; copies share the clients' connection pools. Each
// operation is a coroutine that sends one request (update_pool and a refused
// claim may send a second), never retries, sleeps or prints, and yields the
// record with the request's trace id or one SdkError. The client must outlive
// the awaitable: callers keep a copy in the task that awaits it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sdk/core/http/api_client.hpp"
#include "sdk/core/error.hpp"
#include "sdk/core/http/request.hpp"
#include "sdk/sandboxes/archive_records.hpp"
#include "sdk/sandboxes/log_records.hpp"
#include "sdk/sandboxes/path_values.hpp"
#include "sdk/sandboxes/pool_records.hpp"
#include "sdk/sandboxes/request_records.hpp"
#include "sdk/sandboxes/sandbox_records.hpp"
#include "sdk/sandboxes/snapshot_records.hpp"

namespace corvinthal::sandboxes {

namespace asio = boost::asio;

// What a sandbox management client is made from. Nothing is sent.
struct SandboxClientOptions {
  std::string api_url;
  ClientCredentials credentials;
  // "default" when absent.
  std::optional<std::string> namespace_name;
  std::optional<std::chrono::nanoseconds> request_timeout;
};

class SandboxClient {
 public:
  // Two clients with the same credentials and separate pools: the
  // management client on the default sandbox proxy URL derived from the API
  // URL (every sandbox, pool, snapshot and archived-sandbox operation, and
  // the proxy clients), the platform client on the API URL as given (the two
  // log operations). Paths are namespaced exactly when the API host is
  // local. Fails as ApiClient::create does.
  static SdkResult<SandboxClient> create(SandboxClientOptions options);

  // use_namespaced_paths: true exactly when the platform API host is
  // "localhost" or "127.0.0.1".
  SandboxClient(ApiClient management_client, ApiClient platform_client, std::string namespace_name,
                bool use_namespaced_paths)
      : management_client_(std::move(management_client)),
        platform_client_(std::move(platform_client)),
        namespace_(std::move(namespace_name)),
        use_namespaced_paths_(use_namespaced_paths) {}

  const ApiClient& management_client() const noexcept { return management_client_; }
  const ApiClient& platform_client() const noexcept { return platform_client_; }
  const std::string& namespace_name() const noexcept { return namespace_; }
  bool use_namespaced_paths() const noexcept { return use_namespaced_paths_; }

  // "/v1/namespaces/{namespace}/{relative}" when namespaced, "/{relative}"
  // otherwise. `relative` has no leading slash and its ids already encoded.
  SdkResult<std::string> namespaced_path(std::string_view relative) const;
  // The namespaced form whatever the switch says (the log operations).
  SdkResult<std::string> always_namespaced_path(std::string_view relative) const;

  // -- sandboxes ---------------------------------------------------------------
  asio::awaitable<SdkResult<Traced<SandboxInfo>>> get_sandbox(std::string sandbox_id) const;
  asio::awaitable<SdkResult<Traced<ListSandboxesResponse>>> list_sandboxes() const;
  // The mounts are checked first; 504 with a creation answer is a success.
  asio::awaitable<SdkResult<Traced<CreateSandboxResponse>>> create_sandbox(
      CreateSandboxRequest request) const;
  asio::awaitable<SdkResult<Traced<SandboxInfo>>> update_sandbox(
      std::string sandbox_id, UpdateSandboxRequest request) const;
  asio::awaitable<SdkResult<std::string>> delete_sandbox(std::string sandbox_id) const;
  asio::awaitable<SdkResult<std::string>> suspend_sandbox(std::string sandbox_id) const;
  asio::awaitable<SdkResult<std::string>> resume_sandbox(std::string sandbox_id) const;

  // -- copies, claims, mounts ----------------------------------------------------
  // 422 and 504 with a copy answer are successes.
  asio::awaitable<SdkResult<Traced<CopySandboxResponse>>> copy_sandbox(std::string sandbox_id,
                                                                       std::uint64_t times) const;
  // 504 with a creation answer is a success.
  asio::awaitable<SdkResult<Traced<CreateSandboxResponse>>> claim_sandbox(std::string pool_id) const;
  // A claim whose answer does not acknowledge the claim configuration is
  // undone (the sandbox deleted) and fails with SdkError::Client.
  asio::awaitable<SdkResult<Traced<CreateSandboxResponse>>> claim_sandbox_with_file_systems(
      std::string pool_id, ClaimSandboxRequest request) const;
  asio::awaitable<SdkResult<Traced<SandboxInfo>>> attach_file_system(
      std::string sandbox_id, std::string file_system_id, std::string mount_path, bool read_only,
      bool prefetch, std::optional<std::string> snapshot_id, std::optional<std::string> owner) const;
  asio::awaitable<SdkResult<Traced<SandboxInfo>>> detach_file_system(std::string sandbox_id,
                                                                     std::string mount_path) const;

  // -- snapshots -------------------------------------------------------------------
  asio::awaitable<SdkResult<Traced<CreateSnapshotResponse>>> create_snapshot(
      std::string sandbox_id, std::optional<SnapshotType> snapshot_type) const;
  asio::awaitable<SdkResult<Traced<SnapshotInfo>>> get_snapshot(std::string snapshot_id) const;
  asio::awaitable<SdkResult<Traced<ListSnapshotsResponse>>> list_snapshots() const;
  asio::awaitable<SdkResult<std::string>> delete_snapshot(std::string snapshot_id) const;

  // -- pools -------------------------------------------------------------------------
  asio::awaitable<SdkResult<Traced<ListSandboxPoolsResponse>>> list_pools() const;
  asio::awaitable<SdkResult<Traced<CreateSandboxPoolResponse>>> create_pool(Wire request) const;
  asio::awaitable<SdkResult<Traced<SandboxPoolInfo>>> get_pool(std::string pool_id) const;
  // A request that does not mention the network keeps the pool's current
  // policy: the pool is read first and its policy sent back.
  asio::awaitable<SdkResult<Traced<SandboxPoolInfo>>> update_pool(std::string pool_id,
                                                                  Wire request) const;
  asio::awaitable<SdkResult<std::string>> delete_pool(std::string pool_id) const;

  // -- archived sandboxes ----------------------------------------------------------------
  asio::awaitable<SdkResult<Traced<ArchivedSandboxInfo>>> get_archived_sandbox(
      std::string sandbox_id) const;
  asio::awaitable<SdkResult<Traced<ListArchivedSandboxesResponse>>> list_archived_sandboxes(
      ListArchivedSandboxesQuery query) const;

  // -- logs (platform client, always namespaced) ---------------------------------------
  asio::awaitable<SdkResult<Traced<SandboxLogsResponse>>> get_logs(
      GetSandboxLogsRequest request) const;
  asio::awaitable<SdkResult<Traced<SandboxProcessLogFiltersResponse>>> list_log_processes(
      std::string sandbox_id) const;

 private:
  // "{collection}/{id}{suffix}" on the namespaced path, with the id checked.
  SdkResult<std::string> item_path(std::string_view collection, std::string_view id_name,
                                   std::string_view id, std::string_view suffix = {}) const;

  ApiClient management_client_;
  ApiClient platform_client_;
  std::string namespace_;
  bool use_namespaced_paths_;
};

}  // namespace corvinthal::sandboxes
