#pragma once
// The sandbox proxy clients of the image builds: the parent client on the
// default proxy URL of a platform API URL, and the client of a builder
// sandbox the build has just created. Failures come back as the image
// builds' own error, wrapping the SdkError unchanged.

#include <optional>
#include <string>
#include <string_view>

#include "sdk/core/http/api_client.hpp"
#include "sdk/images/build_options.hpp"
#include "sdk/core/error.hpp"
#include "sdk/sandboxes/proxy_client.hpp"

namespace corvinthal::images {

// Read when the server's answer names no sandbox URL.
inline constexpr const char* kSandboxProxyUrlEnv = "CORVINTHAL_SANDBOX_PROXY_URL";
// An ApiClient on the default proxy URL of settings.api_url (the host-only
// form of sandboxes::derive_default_proxy_url) with the settings' token,
// scope and user agent.
SdkResult<ApiClient> default_proxy_api_client(const ImageBuildClientSettings& settings);

// The proxy client of a freshly created sandbox: the server's sandbox URL,
// else CORVINTHAL_SANDBOX_PROXY_URL, routed for `sandbox_id`, on the
// parent's connection pool. It always sends the sandbox id header, and on a
// local proxy the Host override as well.
SdkResult<sandboxes::SandboxProxyClient> connect_sandbox_proxy(
    const ApiClient& parent, std::string_view sandbox_id,
    const std::optional<std::string>& sandbox_url, const std::optional<std::string>& routing_hint);

}  // namespace corvinthal::images
