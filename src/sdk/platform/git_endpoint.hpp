#pragma once
// Where artifact storage's git endpoint lies for a platform API URL. Pure;
// nothing is sent.

#include <string>
#include <string_view>

namespace corvinthal::platform {

// The platform's public git service, for API URLs that give nothing to
// derive one from.
inline constexpr std::string_view kDefaultGitEndpoint = "https://git.corvinthal.ai";

// A local API URL (host exactly "localhost" or "127.0.0.1") as the caller
// wrote it; an "api." host as "{scheme}://git.{rest of the host}" (port,
// path and query dropped); anything else, or a text that is no URL with a
// host, the built-in endpoint. Trailing "/" are the caller's to trim.
std::string derive_git_endpoint(std::string_view api_url);

}  // namespace corvinthal::platform
