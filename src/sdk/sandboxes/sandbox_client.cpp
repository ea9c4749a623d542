/*
 * Builds SandboxClient from two HTTP clients and implements the sandbox, copy, claim and mount
 * operations. create points the management client at the proxy URL derived from the API URL, and
 * the platform client at the API URL itself. It also records whether the API host is local, which
 * decides whether paths get the "/v1/namespaces/{ns}/" prefix. Each operation builds and checks
 * its path through item_path or namespaced_path, so a bad id or namespace fails before any
 * request. The request then goes through management_client_, and the answer is decoded. Some calls
 * pass extra statuses whose answers are still decoded.
 */
#include "sdk/sandboxes/sandbox_client.hpp"

#include <fmt/format.h>

#include "sdk/core/json/json.hpp"
#include "sdk/core/json/writer.hpp"
#include "sdk/core/http/url.hpp"
#include "sdk/core/http/client_config.hpp"
#include "sdk/sandboxes/mount_checks.hpp"
#include "sdk/sandboxes/proxy_url_defaults.hpp"

namespace corvinthal::sandboxes {

namespace {

// Statuses whose answers still carry the record: a creation or claim that
// outlived the gateway's patience, a copy that made only some sandboxes.
std::vector<std::uint16_t> accepting_gateway_timeout() { return {504}; }
// These lists are passed to call, so a 422 or 504 answer to a copy is decoded as
// CopySandboxResponse instead of failing outright.
std::vector<std::uint16_t> accepting_copy_statuses() { return {422, 504}; }

}  // namespace

SdkResult<SandboxClient> SandboxClient::create(SandboxClientOptions options) {
  // Both clients share the credentials and timeout; only the base URL differs. A local API URL
  // comes back unchanged from derive_default_proxy_url, so in that case both clients reach the
  // same server.
  ClientConfig management = ClientConfig::with_credentials(
      derive_default_proxy_url(options.api_url), options.credentials, options.request_timeout);
  ClientConfig platform =
      ClientConfig::with_credentials(options.api_url, options.credentials, options.request_timeout);
  CVT_TRY_ASSIGN(ApiClient management_client, ApiClient::create(std::move(management)));
  CVT_TRY_ASSIGN(ApiClient platform_client, ApiClient::create(std::move(platform)));
  // The namespace defaults to "default". The local-host flag passed last is what turns on
  // namespaced paths.
  return SandboxClient(std::move(management_client), std::move(platform_client),
                       std::move(options.namespace_name).value_or("default"),
                       is_local_api_host(options.api_url));
}

SdkResult<std::string> SandboxClient::always_namespaced_path(std::string_view relative) const {
  // The namespace goes through path_value on every call, which can fail. An unusable namespace
  // therefore fails each namespaced request rather than create.
  CVT_TRY_ASSIGN(std::string ns, path_value("namespace", namespace_));
  return fmt::format("/v1/namespaces/{}/{}", ns, relative);
}

SdkResult<std::string> SandboxClient::namespaced_path(std::string_view relative) const {
  if (use_namespaced_paths_) return always_namespaced_path(relative);
  // For a non-local host the relative path is only given a leading "/", e.g. "sandboxes" becomes
  // "/sandboxes".
  return fmt::format("/{}", relative);
}

SdkResult<std::string> SandboxClient::item_path(std::string_view collection,
                                                std::string_view id_name, std::string_view id,
                                                std::string_view suffix) const {
  // Example: collection "sandboxes", id "abc" and suffix "/suspend" become
  // namespaced_path("sandboxes/{segment}/suspend"), where segment is path_value's result for
  // "abc".
  CVT_TRY_ASSIGN(std::string segment, path_value(id_name, id));
  return namespaced_path(fmt::format("{}/{}{}", collection, segment, suffix));
}

// -- sandboxes --------------------------------------------------------------------

asio::awaitable<SdkResult<Traced<SandboxInfo>>> SandboxClient::get_sandbox(
    std::string sandbox_id) const {
  CVT_CO_TRY_ASSIGN(std::string path, item_path("sandboxes", "sandbox_id", sandbox_id));
  co_return co_await management_client_.call<SandboxInfo>(
      management_client_.request(Method::Get, path));
}

asio::awaitable<SdkResult<Traced<ListSandboxesResponse>>> SandboxClient::list_sandboxes() const {
  CVT_CO_TRY_ASSIGN(std::string path, namespaced_path("sandboxes"));
  co_return co_await management_client_.call<ListSandboxesResponse>(
      management_client_.request(Method::Get, path));
}

asio::awaitable<SdkResult<Traced<CreateSandboxResponse>>> SandboxClient::create_sandbox(
    CreateSandboxRequest request) const {
  // Mounts are checked before the path is built, so invalid mounts fail without any request.
  CVT_CO_TRY(check_mounts(request.file_systems));
  CVT_CO_TRY_ASSIGN(std::string path, namespaced_path("sandboxes"));
  auto builder = management_client_.request(Method::Post, path);
  builder.json_body(write_create_sandbox_body(request));
  // A 504 still yields the creation record, so a creation that outlived the gateway's patience is
  // not reported as a failure.
  co_return co_await management_client_.call<CreateSandboxResponse>(
      std::move(builder), accepting_gateway_timeout());
}

asio::awaitable<SdkResult<Traced<SandboxInfo>>> SandboxClient::update_sandbox(
    std::string sandbox_id, UpdateSandboxRequest request) const {
  CVT_CO_TRY_ASSIGN(std::string path, item_path("sandboxes", "sandbox_id", sandbox_id));
  // Unlike update_pool, no current state is fetched first; the body holds only what the request
  // sets.
  auto builder = management_client_.request(Method::Patch, path);
  builder.json_body(write_update_sandbox_body(request));
  co_return co_await management_client_.call<SandboxInfo>(std::move(builder));
}

asio::awaitable<SdkResult<std::string>> SandboxClient::delete_sandbox(std::string sandbox_id) const {
  CVT_CO_TRY_ASSIGN(std::string path, item_path("sandboxes", "sandbox_id", sandbox_id));
  co_return co_await management_client_.call_traced(
      management_client_.request(Method::Delete, path));
}

asio::awaitable<SdkResult<std::string>> SandboxClient::suspend_sandbox(
    std::string sandbox_id) const {
  CVT_CO_TRY_ASSIGN(std::string path, item_path("sandboxes", "sandbox_id", sandbox_id, "/suspend"));
  // The POST carries an explicit empty body and no JSON.
  co_return co_await management_client_.call_traced(
      management_client_.request(Method::Post, path).empty_body());
}

asio::awaitable<SdkResult<std::string>> SandboxClient::resume_sandbox(std::string sandbox_id) const {
  CVT_CO_TRY_ASSIGN(std::string path, item_path("sandboxes", "sandbox_id", sandbox_id, "/resume"));
  co_return co_await management_client_.call_traced(
      management_client_.request(Method::Post, path).empty_body());
}

// -- copies, claims, mounts ------------------------------------------------------------

asio::awaitable<SdkResult<Traced<CopySandboxResponse>>> SandboxClient::copy_sandbox(
    std::string sandbox_id, std::uint64_t times) const {
  CVT_CO_TRY_ASSIGN(std::string path, item_path("sandboxes", "sandbox_id", sandbox_id, "/copy"));
  auto builder = management_client_.request(Method::Post, path);
  // times is sent as a decimal query parameter, e.g. 3 gives "?times=3". No range is checked here.
  builder.query("times", std::to_string(times));
  builder.empty_body();
  co_return co_await management_client_.call<CopySandboxResponse>(
      std::move(builder), accepting_copy_statuses());
}

asio::awaitable<SdkResult<Traced<CreateSandboxResponse>>> SandboxClient::claim_sandbox(
    std::string pool_id) const {
  CVT_CO_TRY_ASSIGN(std::string path, item_path("sandbox-pools", "pool_id", pool_id, "/sandboxes"));
  auto builder = management_client_.request(Method::Post, path);
  // A claim without mounts sends an empty body, not "{}".
  builder.empty_body();
  co_return co_await management_client_.call<CreateSandboxResponse>(
      std::move(builder), accepting_gateway_timeout());
}

asio::awaitable<SdkResult<Traced<CreateSandboxResponse>>>
SandboxClient::claim_sandbox_with_file_systems(std::string pool_id,
                                               ClaimSandboxRequest request) const {
  CVT_CO_TRY(check_mounts(request.file_systems));
  CVT_CO_TRY_ASSIGN(std::string path, item_path("sandbox-pools", "pool_id", pool_id, "/sandboxes"));
  auto builder = management_client_.request(Method::Post, path);
  builder.json_body(write_claim_body(request));
  // The answer is decoded as ClaimSandboxResponse so the acknowledgement flag can be read before
  // returning the sandbox.
  CVT_CO_TRY_ASSIGN(auto claimed, co_await management_client_.call<ClaimSandboxResponse>(
      std::move(builder), accepting_gateway_timeout()));
  // A missing flag counts as not applied, the same as false.
  if (claimed.value.claim_configuration_applied.value_or(false))
    co_return Traced<CreateSandboxResponse>{std::move(claimed.trace_id),
                                            std::move(claimed.value.sandbox)};

  // A server that ignored the mounts handed out a sandbox without them: it
  // must not stay running as if the claim had worked.
  const std::string& sandbox_id = claimed.value.sandbox.sandbox_id;
  // The cleanup's own failure does not replace the returned error; it is folded into the note, and
  // a client error is returned in either case.
  auto deleted = co_await delete_sandbox(sandbox_id);
  std::string note =
      deleted ? fmt::format("termination was requested for sandbox {}", quoted(sandbox_id))
              : fmt::format("cleanup of sandbox {} also failed: {}", quoted(sandbox_id),
                            deleted.error().display());
  co_return fail(SdkError::client(fmt::format(
      "server did not acknowledge sandbox pool claim configuration for pool {}; upgrade the "
      "compute-engine server before requesting claim-time file systems; {}",
      quoted(pool_id), note)));
}

asio::awaitable<SdkResult<Traced<SandboxInfo>>> SandboxClient::attach_file_system(
    std::string sandbox_id, std::string file_system_id, std::string mount_path, bool read_only,
    bool prefetch, std::optional<std::string> snapshot_id, std::optional<std::string> owner) const {
  // Wrapping the arguments in one FileSystemMount lets check_mounts apply the same rules that
  // create and claim use.
  FileSystemMount mount{std::move(file_system_id), std::move(mount_path), read_only, prefetch,
                        std::move(snapshot_id), std::move(owner)};
  // The single mount is passed as a span of one element.
  CVT_CO_TRY(check_mounts({&mount, 1}));
  CVT_CO_TRY_ASSIGN(std::string path,
                    item_path("sandboxes", "sandbox_id", sandbox_id, "/file_systems"));
  auto builder = management_client_.request(Method::Post, path);
  builder.json_body(json::encode(mount));
  co_return co_await management_client_.call<SandboxInfo>(std::move(builder));
}

asio::awaitable<SdkResult<Traced<SandboxInfo>>> SandboxClient::detach_file_system(
    std::string sandbox_id, std::string mount_path) const {
  CVT_CO_TRY_ASSIGN(std::string path,
                    item_path("sandboxes", "sandbox_id", sandbox_id, "/file_systems"));
  auto builder = management_client_.request(Method::Delete, path);
  // The body is built by hand as {"mount_path":...}, with write_string writing the path as an
  // escaped JSON string, and is sent with the DELETE.
  std::string body = "{\"mount_path\":";
  json::write_string(body, mount_path);
  body += '}';
  builder.json_body(std::move(body));
  co_return co_await management_client_.call<SandboxInfo>(std::move(builder));
}

}  // namespace corvinthal::sandboxes
