#pragma once
// Which sandbox proxy URL to use and how a request through it names its
// sandbox: a proxy on the local machine is told by a rewritten Host
// ("{id}.local"), any other proxy by the sandbox id header on a base URL cut
// down to scheme, host and port.

#include <optional>
#include <string>
#include <string_view>

#include "sdk/core/error.hpp"
#include "sdk/sandboxes/proxy_url_defaults.hpp"  // select_sandbox_proxy_url

namespace corvinthal::sandboxes {

inline constexpr std::string_view kSandboxIdHeader = "X-Corvinthal-Sandbox-Id";
inline constexpr std::string_view kRouteHintHeader = "X-Corvinthal-Route-Hint";

struct ProxyRoute {
  std::string base_url;
  // Exactly one of the two is present.
  std::optional<std::string> host_override;
  std::optional<std::string> sandbox_id;

  bool operator==(const ProxyRoute&) const = default;
};

// Parses `proxy_url` as the URL standard does. A host of exactly
// "localhost" or "127.0.0.1" routes locally: the text itself (its query and
// fragment cut off, then every trailing "/") is the base URL and the Host
// override names the sandbox. Any other host gives "scheme://host[:port]"
// and the sandbox id header. Failures are SdkError::Client (user information
// never shows in their text); a sandbox id that cannot be a header value is
// SdkError::InvalidHeaderValue.
SdkResult<ProxyRoute> route_sandbox_proxy(std::string_view proxy_url, std::string_view sandbox_id);

}  // namespace corvinthal::sandboxes
