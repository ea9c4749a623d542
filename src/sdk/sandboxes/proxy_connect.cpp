/*
 * Works out where the sandbox proxy is and connects to it. default_proxy_url_for_api derives a
 * proxy URL from the API URL, and default_proxy_api_client builds a client there from image-build
 * settings. connect_sandbox_proxy picks an explicit or environment URL, routes it for one sandbox
 * and puts a client on the parent's pool. Every SdkError on these paths comes back wrapped as
 * images::SandboxImageError::sdk.
 */
#include "sdk/sandboxes/proxy_connect.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "sdk/core/encoding/utf8.hpp"
#include "sdk/core/http/whatwg_url.hpp"

namespace corvinthal::sandboxes {

namespace {

// The fallback proxy URL from the environment: absent when unset, not
// UTF-8, or blank.
std::optional<std::string> proxy_url_from_env() {
  const char* value = std::getenv(kSandboxProxyUrlEnv);
  // Checked before trimming, so a value with invalid bytes gives no fallback at all.
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  const std::string_view trimmed = utf8::trim(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string default_proxy_url_for_api(std::string_view api_url) {
  auto parsed = whatwg_url::parse(api_url);
  if (parsed) {
    if (auto host = parsed->nonempty_host()) {
      // A local API is its own proxy: the API URL is returned unchanged.
      if (*host == "localhost" || *host == "127.0.0.1") return std::string(api_url);
      if (host->size() >= 4 && host->substr(0, 4) == "api.")
        return fmt::format("{}://sandbox.{}", parsed->scheme, host->substr(4));
    }
  }
  // Unparsable URLs and other hosts fall back to the default endpoint.
  return std::string(kDefaultSandboxEndpoint);
}

images::ImageResult<ApiClient> default_proxy_api_client(
    const images::ImageBuildClientSettings& settings) {
  ClientConfig config = ClientConfig::create(default_proxy_url_for_api(settings.api_url),
                                             settings.token, settings.use_scope_headers,
                                             settings.organization_id, settings.project_id,
                                             settings.user_agent);
  auto client = ApiClient::create(std::move(config));
  if (!client) return fail(images::SandboxImageError::sdk(std::move(client).error()));
  return std::move(client).value();
}

images::ImageResult<SandboxProxyClient> connect_sandbox_proxy(
    const ApiClient& parent, std::string_view sandbox_id,
    const std::optional<std::string>& sandbox_url, const std::optional<std::string>& routing_hint) {
  const auto wrap = [](SdkError e) { return fail(images::SandboxImageError::sdk(std::move(e))); };
  // The environment is read on each call and passed along with the explicit URL;
  // select_sandbox_proxy_url picks between them.
  auto url = select_sandbox_proxy_url(sandbox_url, proxy_url_from_env());
  if (!url) return wrap(std::move(url).error());
  auto route = route_sandbox_proxy(*url, sandbox_id);
  if (!route) return wrap(std::move(route).error());
  // The route names the sandbox by Host on a local proxy; this client sends
  // the id header as well, whatever the route.
  auto client = SandboxProxyClient::create(parent.with_base_url(std::move(route->base_url)),
                                           std::move(route->host_override), routing_hint,
                                           std::string(sandbox_id));
  if (!client) return wrap(std::move(client).error());
  return std::move(client).value();
}

}  // namespace corvinthal::sandboxes
