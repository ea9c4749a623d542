#include "sdk/images/builder_proxy.hpp"

#include <cstdlib>

#include "sdk/core/encoding/utf8.hpp"
#include "sdk/sandboxes/proxy_routing.hpp"

namespace corvinthal::images {

using sandboxes::SandboxProxyClient;

namespace {

// The fallback proxy URL from the environment: absent when unset, not
// UTF-8, or blank.
std::optional<std::string> proxy_url_from_env() {
  const char* value = std::getenv(kSandboxProxyUrlEnv);
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  const std::string_view trimmed = utf8::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

SdkResult<ApiClient> default_proxy_api_client(const ImageBuildClientSettings& settings) {
  std::string proxy_url =
      sandboxes::derive_default_proxy_url(settings.api_url, sandboxes::ProxyUrlForm::HostOnly);
  ClientConfig config = ClientConfig::create(std::move(proxy_url), settings.token, settings.use_scope_headers,
                                             settings.organization_id, settings.project_id,
                                             settings.user_agent);
  return ApiClient::create(std::move(config));
}

SdkResult<SandboxProxyClient> connect_sandbox_proxy(
    const ApiClient& parent, std::string_view sandbox_id,
    const std::optional<std::string>& sandbox_url, const std::optional<std::string>& routing_hint) {
  auto url = sandboxes::select_sandbox_proxy_url(sandbox_url, proxy_url_from_env());
  if (!url) return fail(std::move(url).error());
  auto route = sandboxes::route_sandbox_proxy(*url, sandbox_id);
  if (!route) return fail(std::move(route).error());
  // The route names the sandbox by Host on a local proxy; this client sends
  // the id header as well, whatever the route.
  return SandboxProxyClient::create(parent.with_base_url(std::move(route->base_url)), std::move(route->host_override),
                                    routing_hint, std::string(sandbox_id));
}

}  // namespace corvinthal::images
